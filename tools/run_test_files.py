"""Runs each test file in a pytest process of its own, a few side by side
(TEST_WORKERS; by default one for every two cores, two to four), the largest files first so that the workers
end together. Used for the suite under the sanitizers, where every object the
interpreter makes goes through the sanitizer's allocator and one process
alone would take most of the time CI has. Each file's outcome is printed as it
ends, a failing file's whole output with it; the status is 1 if any failed."""

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor, as_completed
from pathlib import Path

NO_TESTS_COLLECTED = 5


def run_file(path, pytest_args):
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *pytest_args, str(path)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return done.returncode in (0, NO_TESTS_COLLECTED), done.stdout


def main():
    workers = int(os.environ.get("TEST_WORKERS", max(2, min(4, (os.cpu_count() or 2) // 2))))
    files = sorted(Path("tests").glob("test_*.py"), key=lambda path: path.stat().st_size, reverse=True)
    failed = []
    with ThreadPoolExecutor(workers) as pool:
        running = {pool.submit(run_file, path, sys.argv[1:]): path for path in files}
        for future in as_completed(running):
            path = running[future]
            passed, output = future.result()
            lines = output.strip().splitlines()
            print(f"{path}: {lines[-1] if lines else 'no output'}", flush=True)
            if not passed:
                failed.append(path)
                print(output, flush=True)
    if failed:
        print("failed: " + " ".join(map(str, failed)), flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
