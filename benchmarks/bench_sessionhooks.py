"""Agent hooks, each run as the agent tools run it: a new `korvel-mcp hook`
process with a real payload on standard input. Baselines, same interpreter:
B0 = `python -c pass` (also beside the prompt hook that recalls with the
local model); B1 = `python -c "import json; json.load(open(F))"` on
the case's memory file; B2 = reading a transcript and parsing each line with
`json.loads`, in a new process. Each figure is the median of several runs; the peak
resident memory of the slowest-growing run is printed beside it. The credential
redaction on hostile text (repeated partial prefixes, repeated labels without
values) is timed in this process: 16 MB against 1 MB of the same text."""

import json
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from harness import best_time, info, peak_rss_mb, report

RUNS = 5
# What the prompt hook with the local model may take, as a multiple of a bare
# interpreter's start: the package's loading, the model's (numpy's import is
# most of it), the store's read and one query's embedding.
LOCAL_MODEL_WITHIN = 16
KORVEL_MCP = Path(sys.executable).with_name("korvel-mcp")
DIRECT = "import sys, korvel.sessionhooks as h; sys.exit(h.run_hook(sys.argv[1]))"
WIDTH = 1536
WORDS = ("invoice totals ledger rounding deploy cache gateway timeout pool retry billing export schema "
         "migration index vector search tenant quota token refresh session hook release notes").split()


def hook_command(event):
    try:
        import korvel.toolserver as toolserver
        if KORVEL_MCP.exists() and hasattr(toolserver, "main"):
            return [str(KORVEL_MCP), "hook", event]
    except ImportError:
        pass
    return [sys.executable, "-c", DIRECT, event]


def has_store_builder():
    try:
        import korvel.toolserver as toolserver
    except ImportError:
        return False
    return hasattr(toolserver, "build_repository") and hasattr(toolserver, "search_memory")


# A hook that needs more than this is a failure here, not a reason to push the
# shared machine into swapping.
MEMORY_LIMIT = 4 << 30


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


def run_once(command, stdin, env):
    start = time.perf_counter()
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=env, preexec_fn=limit_memory)
    process.stdin.write(stdin)
    process.stdin.close()
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode:
        raise RuntimeError(f"{command} ended with {process.returncode}")
    return elapsed, usage.ru_maxrss / 1024.0


def median_run(command, stdin=b"", env=None, runs=RUNS, before_each=None):
    times, peaks = [], []
    for _ in range(runs):
        if before_each:
            before_each()
        elapsed, peak = run_once(command, stdin, env or os.environ.copy())
        times.append(elapsed)
        peaks.append(peak)
    return statistics.median(times), max(peaks)


def check_output(command, stdin, env):
    # One run whose output is looked at: a hook that fails still ends with 0.
    done = subprocess.run(command, input=stdin, capture_output=True, env=env, preexec_fn=limit_memory)
    if done.stderr:
        raise HookFailed(done.stderr.decode(errors="replace").strip().splitlines()[-1])
    return done.stdout


class HookFailed(Exception):
    pass


def record(i, projects, rng, width):
    words = rng.sample(WORDS, 6)
    item = {
        "id": f"mem-{i:05d}",
        "summary": f"Claude Code session in project {i % projects}: {' '.join(words)} and what was decided",
        "tags": sorted(set(words[:4])),
        "entities": [f"project-{i % projects}", words[4]],
        "key_points": [f"{words[0]} {words[1]} handled", f"{words[2]} kept"],
        "source": {"session_id": f"s-{i}", "origin": "claude-code"},
        "created_at": f"2025-{1 + i % 12:02d}-{1 + i % 28:02d}T10:00:00",
        "tenant_id": f"claude-project-p{i % projects}",
        "conversation": [{"role": "user", "content": f"What did we decide about the {words[0]}?"}],
    }
    if width:
        # The offline lexical embedder's vectors, as a store built with it holds.
        from korvel.utils.embeddings import _lexical_embedding
        item["embedding"] = _lexical_embedding(item["summary"], width)
    return item


def write_store(path, count, projects, width):
    from korvel.memory.backends.filestore import FileStorageBackend
    rng = random.Random(11)
    FileStorageBackend(path).add_batch([record(i, projects, rng, width) for i in range(count)])


def make_store(folder, name, count, projects, width=0):
    path = str(folder / name)
    peak_rss_mb(write_store, path, count, projects, width)  # in a fresh process: this one stays small
    return path


def hook_env(folder, memory_file, embeddings=False):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KORVEL_", "GROK_"))}
    env.update(HOME=str(folder), TMPDIR=str(folder), MEMORY_FILE=memory_file,
               ENABLE_EMBEDDINGS="true" if embeddings else "false")
    if embeddings:
        env["KORVEL_EMBEDDING_PROVIDER"] = "lexical"
    return env


def payload(**fields):
    return json.dumps(fields).encode()


def compare(case, hook, baseline, within):
    # The harness prints baseline/ours against 1/within; the note gives the
    # same figure the other way up, as the targets are worded: the hook's
    # time as a multiple of the baseline's, and the most it may take.
    (ours, peak), (base, _) = hook, baseline
    report(case, ours, base, 1 / within,
           note=f"ours/baseline {ours / base:.2f}x, at most {within:g}x; peak {peak:.0f} MiB")


# Texts that make a careless scanner read the same run again and again.
HOSTILE = {
    "labels without values": ["authorization:!", "password=", "password: ", '"password": "', "--password ",
                              "token: Optional[", "name: DB_PASSWORD\n", "machine login password ", "Cookie: a=",
                              "IDENTIFIED BY ", "<password>", "password:\n ", "PASSWORD FOR ", "password = \\\n",
                              "AuthPassword ", "password: ''", "password='a'\"", "Authorization: Splunk ",
                              "the password is "],
    "partial prefixes": ["ghp_", "eyJ", "-----BEGIN ", "https://u:", "LS0tLS1CRUdJTi\n", "PuTTY-User-Key-File-1:",
                         "sk_live_", "a1B2c3D4", "%2", "a/", "curl -u a:", "mysql -p", "$2b$", "ssh-rsa AAAA",
                         "data:image/png;base64,", "-----BEGIN PUBLIC KEY-----\nAb1", "sl.", "AKIA", "xoxb-",
                         "hooks.slack.com/services/", "bot123456789:AA", "MTIzNDU2Nzg5MDEyMzQ1Njc4OTA.", "fw_"],
    "one endless word": ["x" * 64, "Ab1/", "x.y.", "=", "$"],
    "a path of token-shaped parts": ["Ab1Cd2Ef3Gh4Ij5Kl6Mn7Op8.q/"],
    "start tags whose text never ends": ['key="password">'],
    "password words in prose, values far away": ["password ", "and then we go on ", "密码已经", "Passwort lautet ",
                                                 "a b c d e f g h ", "PIN ", "« x ", "c'est ", "I use Ab1 as the ",
                                                 "the door code ", "passphrase is ", "seed ", "abcd "],
    "commands at a key-value store's prompt": ["127.0.0.1:6379> AUTH ", "openssl passwd -salt ", "TOTP secret "],
    "commands on one line before one pipe": ["echo ", "-u x -p ", "${PASSWORD:-", "if token != "],
    "blocks named as credentials, nested and never closed": ['variable "db_password" { ', '"api_token": {', "default = ",
                                                              "[secrets.db_password]\n", "db_password:\n  ", "value: ",
                                                              "<db_password>\n ", "{{ ", "secret {\n"],
    "qualified names, hosts and cookies without end": ["a.b::C\\BadToken:", "x::InvalidPassword: no ", "deploy@web-01: password ",
                                                         "Cookie: theme=dark; lang=", "a.b.c."],
    "number arrays and key files, never closed": ["[", "12,201,", "0," * 40, "cat ~/.ssh/id_ed25519\n", "4f 2a " * 12,
                                                   "{", "255, ", "[[[", "id.json "],
    "words of mnemonic phrases, in runs and broken": ["abandon ability able ", "about, ", "12. zebra ", "long long long ",
                                                     "able\n", "word "],
    "seeds in groups and lists of codes that never end": ["ABCD EFG2 ", "backup codes: ", "1234-5678 ", "ab12cd34ef ",
                                                          "Notfallcodes ", "emergency ", "2fa3 ", "JBSWY3DPEHPK3PXP "],
    "password words with words of time and a PIN's nouns": ["the password was until yesterday ", "PIN карты ",
                                                             "пароль от почты теперь ", "as of today ", "PIN'i ",
                                                             "hasło do ", "şifre düne kadar "],
    "secret stores and here-documents that never close": ["gh secret set X --body ", "--value ", "--password-stdin <<< ",
                                                          "<<EOF\n", "password = <<EOT\n", "\n", "<<", "-b'",
                                                          "iwconfig key [1] ", "winrs -p:", "rar -hp"],
    "statements, calls, listings and printed values that never close": [
        "INSERT INTO t (id, password) VALUES (", "(1, 'a', ", "btoa('ci:", "base64.b64encode(b\"a:", "password.....",
        "$ kubectl get secret x -o jsonpath='{.data.password}' | base64 -d\n", "Ab1Cd2Ef3Gh4\n",
        "composer config http-basic.x ", "bundle config set x.y ", "u:p@tcp(", "app:", "option key ", "Key Content : "],
}
# What ends a hostile text (the one pipe all its commands write into).
HOSTILE_ENDINGS = {"commands on one line before one pipe": "| chpasswd"}


def hostile_text(pieces, size, ending=""):
    text = "".join(pieces)
    return (text * (size // len(text) + 1))[:size - len(ending)] + ending


def redaction_on_hostile_text():
    from korvel.sessionhooks import redact_secrets
    for name, pieces in HOSTILE.items():
        ending = HOSTILE_ENDINGS.get(name, "")
        small, large = hostile_text(pieces, 1 << 20, ending), hostile_text(pieces, 16 << 20, ending)
        base = best_time(lambda: redact_secrets(small), repeat=3)
        ours = best_time(lambda: redact_secrets(large), repeat=3)
        report(f"redaction, 16 MB of hostile text ({name}) vs 1 MB", ours, base, 1 / 20,
               note=f"16 MB / 1 MB {ours / base:.1f}x, at most 20x")


def main():
    redaction_on_hostile_text()
    folder = Path(tempfile.mkdtemp(prefix="kvl-bench-hooks-"))
    try:
        run_cases(folder)
    finally:
        shutil.rmtree(folder)


def run_cases(folder):
    info("hook command", " ".join(hook_command("<event>")[:3]) + "  (the machine is shared: figures are noisy)")
    env = hook_env(folder, str(folder / "unused.json"))
    b0 = median_run([sys.executable, "-c", "pass"], env=env)
    prompt = "user-prompt-submit"
    for case, event, body, extra in [
        ("hook, prompt under 12 characters vs B0", prompt, payload(session_id="s", cwd="/p", prompt="fix the api"), {}),
        ("hook, slash command vs B0", prompt, payload(session_id="s", cwd="/p", prompt="/compact the history now"), {}),
        ("hook, stop with autosave off vs B0", "stop", payload(session_id="s", transcript_path="/t"),
         {"KORVEL_HOOKS_AUTOSAVE": "off"}),
        ("hook, stop with an active stop hook vs B0", "stop",
         payload(session_id="s", transcript_path="/t", stop_hook_active=True), {}),
    ]:
        compare(case, median_run(hook_command(event), body, env | extra), b0, 5)

    if not has_store_builder():
        info("recall and autosave", "skipped: the tool server's store builder is not in this build")
        return
    prompt_with_the_local_model(folder, b0)

    stores = {
        "10,000 memories, 40 projects": (make_store(folder, "graph40.json", 10_000, 40), False, "/w/p7"),
        "2,000 memories, one project": (make_store(folder, "graph1.json", 2_000, 1), False, "/w/p0"),
        "10,000 memories, 1,536-wide vectors": (make_store(folder, "vectors.json", 10_000, 40, WIDTH), True, "/w/p7"),
    }
    baselines = {}
    for name, (path, _, _) in stores.items():
        command = [sys.executable, "-c", f"import json; json.load(open({path!r}, encoding='utf-8'))"]
        baselines[name] = median_run(command, runs=5)
        info(f"B1 {name}", f"{os.path.getsize(path) / 2**20:.0f} MiB file, {baselines[name][0] * 1e3:.0f} ms")

    # Worded like the stored summaries, so that the lexical embedder's
    # similarity passes the hybrid method's threshold too.
    question = "Claude Code session in project 7: what about the invoice totals and the ledger"
    for method, name, within in [("graph", "10,000 memories, 40 projects", 3),
                                 ("graph", "2,000 memories, one project", 6),
                                 ("hybrid", "10,000 memories, 1,536-wide vectors", 0.8)]:
        path, embeddings, cwd = stores[name]
        body = payload(session_id="s-new", cwd=cwd, prompt=question)
        recall_env = hook_env(folder, path, embeddings)
        case = f"recall, {method}, {name} vs B1"
        try:
            if not check_output(hook_command(prompt), body, recall_env):
                raise HookFailed("nothing recalled")
        except HookFailed as failure:
            info(case, f"FAILED within {MEMORY_LIMIT >> 30} GiB: {failure}")
            continue
        compare(case, median_run(hook_command(prompt), body, recall_env), baselines[name], within)

    transcript = folder / "transcript.jsonl"
    transcript.write_text(
        json.dumps({"type": "user", "message": {"content": "Fix the invoice totals in the ledger export"}}) + "\n"
        + json.dumps({"type": "assistant", "message": {"content": [{"type": "text", "text": "Totals match."}]}})
        + "\n", encoding="utf-8")
    for name, within in [("10,000 memories, 40 projects", 2.5), ("10,000 memories, 1,536-wide vectors", 1.2)]:
        path, embeddings, cwd = stores[name]
        stop_env = hook_env(folder, path, embeddings)
        sessions = iter(range(1_000_000))

        def first_stop():
            return payload(session_id=f"bench-{next(sessions)}", transcript_path=str(transcript), cwd=cwd)

        first = [run_once(hook_command("stop"), first_stop(), stop_env) for _ in range(RUNS)]
        compare(f"stop, first save, {name} vs B1",
                (statistics.median(t for t, _ in first), max(p for _, p in first)), baselines[name], within)
        body = payload(session_id="bench-0", transcript_path=str(transcript), cwd=cwd)
        compare(f"stop, refresh, {name} vs B1", median_run(hook_command("stop"), body, stop_env),
                baselines[name], within)

    stop_on_huge_reply(folder)


# The set-up the README's quick start makes: the prompt hook recalls by
# meaning with the local model, which each hook process loads anew.
LOCAL_MODEL_SEED = """
import sys
import korvel.toolserver as ts
repo = ts.build_repository()
repo.save_batch([{"summary": f"Claude Code session in project 7: memory {i} on the invoice totals, the ledger and "
                             f"deploy number {i}", "tenant_id": "claude-project-p7"} for i in range(int(sys.argv[1]))])
"""


def prompt_with_the_local_model(folder, b0):
    from korvel.utils.embeddings import _local_model_installed
    case = "prompt hook with the local model, 500 memories vs B0"
    if not _local_model_installed():
        info(case, "skipped: the local model is not installed")
        return
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KORVEL_", "GROK_", "ENABLE_EMBEDDINGS"))}
    env.update(HOME=str(folder), TMPDIR=str(folder), MEMORY_FILE=str(folder / "local-model.json"),
               KORVEL_EMBEDDING_PROVIDER="local")
    subprocess.run([sys.executable, "-c", LOCAL_MODEL_SEED, "500"], env=env, check=True)
    body = payload(session_id="s-new", cwd="/w/p7", prompt="why do the ledger sums come out wrong?")
    if not check_output(hook_command("user-prompt-submit"), body, env):
        raise HookFailed("nothing recalled with the local model")
    compare(case, median_run(hook_command("user-prompt-submit"), body, env), b0, LOCAL_MODEL_WITHIN)


def stop_on_huge_reply(folder):
    # The agent's last reply is one line of 100 MB: the stop reads it once and
    # keeps only what a summary and its tags can use.
    transcript = folder / "huge-reply.jsonl"
    rng = random.Random(5)
    reply = " ".join(rng.choice(WORDS) for _ in range(100_000_000 // 7))
    with open(transcript, "w", encoding="utf-8") as out:
        out.write(json.dumps({"type": "user", "message": {"role": "user", "content": "Summarise the billing logs"}})
                  + "\n")
        out.write(json.dumps({"type": "assistant", "message": {"role": "assistant",
                                                               "content": [{"type": "text", "text": reply}]}}) + "\n")
    del reply
    memory_file = str(folder / "huge-reply-store.json")
    env = hook_env(folder, memory_file)
    body = payload(session_id="huge", transcript_path=str(transcript), cwd="/w/billing")
    parse = "import json, sys\nwith open(sys.argv[1], encoding='utf-8') as f:\n    for line in f: json.loads(line)"
    baseline = median_run([sys.executable, "-c", parse, str(transcript)], env=env)
    info("B2 transcript with a 100 MB reply", f"{os.path.getsize(transcript) / 2**20:.0f} MiB, "
         f"{baseline[0] * 1e3:.0f} ms")
    try:
        check_output(hook_command("stop"), body, env)
    except HookFailed as failure:
        info("stop, 100 MB reply", f"FAILED within {MEMORY_LIMIT >> 30} GiB: {failure}")
        return
    compare("stop, last reply one 100 MB line vs B2", median_run(hook_command("stop"), body, env), baseline, 3)
    transcript.unlink()


if __name__ == "__main__":
    main()
