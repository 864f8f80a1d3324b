"""Credentials never reach the store. Each class of credential has its table
of shapes, each shape with random values; every shape is planted in the first
question and in the last reply of a session, the stop hook is run as the agent
tools run it, and no part of the credential (its prefix and tail included) may
be in any stored field."""

import base64
import json
import random
import string
import uuid

import pytest

toolserver = pytest.importorskip("korvel.toolserver")
if not hasattr(toolserver, "build_repository"):
    pytest.skip("the tool server has no store builder in this build", allow_module_level=True)

from grids import sampled  # noqa: E402
from hook_process import HookRunner  # noqa: E402
from korvel.sessionhooks import redact_secrets  # noqa: E402

RNG = random.Random(32)
ALNUM = string.ascii_letters + string.digits
B64 = ALNUM + "+/"
B64URL = ALNUM + "-_"
HEX = "0123456789abcdef"
CAPS = string.ascii_uppercase + "234567"
BECH32 = "QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L"


def rand(alphabet, size, rng=RNG):
    """A value in `alphabet` that mixes letters and digits, as issued keys do."""
    while True:
        value = "".join(rng.choice(alphabet) for _ in range(size))
        if any(c.isdigit() for c in value) and any(c.isalpha() for c in value):
            return value


def digits(size):
    return "".join(RNG.choice(string.digits) for _ in range(size))


def pw():
    """A password: letters, digits and punctuation."""
    return rand(ALNUM, 10) + RNG.choice("!#%^*-_") + rand(ALNUM, 4)


def case(name, template, keep=(), **values):
    """(text, the parts that must not be stored): the values, bar those named
    in `keep` (ids that are no secret)."""
    return pytest.param(template.format(**values), [v for k, v in values.items() if k not in keep], id=name)


def token(name, template, **values):
    """A token: it goes whole, so the whole text is hidden as well."""
    text = template.format(**values)
    param = case(name, template, **values)
    hidden = param.values[1] + ([text] if " " not in text and "/" not in text else [])
    return pytest.param(text, hidden, id=name)


# Issued keys and tokens of providers the redaction knows no prefix of, bare
# or inside URLs and dotted or dashed keys.
TOKENS = [
    token("source forge token", "{t}", t="ghp_" + rand(ALNUM, 36)),
    token("fine-grained token", "{t}", t="github_pat_" + rand(ALNUM, 22) + "_" + rand(ALNUM, 59)),
    token("forge token with dashes", "{t}", t="glpat-" + rand(ALNUM, 20)),
    token("package registry", "{t}", t="npm_" + rand(ALNUM, 36)),
    token("package upload token", "{t}", t="pypi-AgEIcHlwaS5vcmc" + rand(B64URL, 70)),
    token("model hub", "{t}", t="hf_" + rand(ALNUM, 34)),
    token("model provider project key", "{t}", t="sk-proj-" + rand(B64URL, 48)),
    token("mail API key", "{t}", t="SG." + rand(B64URL, 22) + "." + rand(B64URL, 43)),
    token("mail key in base36", "{t}", t="key-" + rand(string.ascii_lowercase + string.digits, 32)),
    token("messaging bot token", "{t}", t="xoxb-" + digits(12) + "-" + digits(13) + "-"
          + rand(ALNUM, 24)),
    token("payment webhook secret", "{t}", t="whsec_" + rand(ALNUM, 32)),
    token("secret manager token", "{t}", t="hvs." + rand(B64URL, 90)),
    token("dotted service token", "{t}", t="dp.st.prd." + rand(ALNUM, 43)),
    token("cloud key id", "{t}", t="AKIA" + rand(CAPS, 16)),
    token("cloud secret in base64", "{t}", t=rand(B64, 40)),
    token("account key padded", "{t}", t=rand(B64, 86) + "=="),
    token("hex key with a prefix", "{t}", t="dapi" + rand(HEX, 32)),
    token("no prefix at all", "{t}", t=rand(ALNUM, 32)),
    token("webhook URL path", "https://hooks.example.net/services/T0{a}/B0{b}/{t}", keep="ab",
          a=rand(CAPS, 8), b=rand(CAPS, 8), t=rand(ALNUM, 24)),
    token("token as the URL's user", "https://{t}@git.example.org/team/app.git", t="ghs_" + rand(ALNUM, 36)),
    token("token in a dashed key", "deploy-{t}-prod", t=rand(ALNUM, 28)),
    # Bodies of one case and no digit, Base64 whose "/" follows a dotted
    # prefix or ends a sentence, keys written in groups, an id before its
    # secret: each in the places tokens are pasted.
    token("capitals alone after a prefix", "'{t}'", t="mq_" + "".join(RNG.choice(string.ascii_uppercase)
                                                                  for _ in range(28))),
    token("small letters alone in a query", "https://cb.example.org/x?h={t}&z=1",
          t="obs-" + "".join(RNG.choice(string.ascii_lowercase) for _ in range(30))),
    token("Base64 after a dotted prefix", "use {t} now", t="ml.k." + rand(B64, 12) + "/" + rand(B64, 8) + "/"
          + rand(B64, 20)),
    token("Base64 ending a sentence", "It is {t}.", t=rand(B64, 20) + "/" + rand(B64, 20)),
    token("key in groups", "| prod | {t} |", t="-".join(rand(CAPS + "0189", 5) for _ in range(5))),
    token("id before its secret", "`{t}`", t="pfx_" + rand(string.ascii_lowercase + string.digits, 10) + ":"
          + rand(ALNUM, 32)),
]

def symbols_key(size):
    """A generated password of every kind of character: capitals, small
    letters, digits and punctuation, shuffled."""
    chars = [RNG.choice(string.ascii_uppercase) for _ in range(size // 4)] + \
        [RNG.choice(string.ascii_lowercase) for _ in range(size // 4)] + \
        [RNG.choice(string.digits) for _ in range(size // 4)] + \
        [RNG.choice("!#$%^&*()-_=+[]{};<>?|~") for _ in range(size - 3 * (size // 4))]
    RNG.shuffle(chars)
    return "".join(chars)


def stray_bracket_key():
    """Random characters whose brackets pair up in one place and close
    nothing in another, as no code's do."""
    return f"{rand(ALNUM, 6)}]{rand(ALNUM, 5)}{{{rand(ALNUM, 5)}}}{rand(ALNUM, 5)}#{rand(ALNUM, 4)}"


def slashed_cloud_secret():
    """A cloud secret key (40 characters of Base64) with a "/" inside."""
    while True:
        value = rand(B64, 40)
        if "/" in value[1:-1]:
            return value


# Unlabelled key material in any case and encoding, a run broken by
# punctuation judged whole.
ENCODINGS = [
    token("hex in capitals", "fingerprint {t} matches", t=rand("0123456789ABCDEF", 40)),
    token("long hex in capitals", "key {t}", t=rand("0123456789ABCDEF", 64)),
    token("hex after 0x", "seed 0x{t} here", t=rand(HEX, 64)),
    token("hex in capitals after 0x", "({t})", t="0x" + rand("0123456789ABCDEF", 32)),
    token("base32 in capitals", "otpauth secret {t}", t=rand(CAPS, 32)),
    token("base32 in small letters", "use {t} now", t=rand(string.ascii_lowercase + "234567", 52)),
    token("symbols of every kind, 32", "here {t} done", t=symbols_key(32)),
    token("symbols of every kind, 40", "'{t}'", t=symbols_key(40)),
    token("symbols of every kind in a sentence", "The key is {t}.", t=symbols_key(36)),
    case("symbols with a bracket closing nothing", " ".join(f"{{t{n}}}" for n in range(12)),
         **{f"t{n}": stray_bracket_key() for n in range(12)}),
    token("symbols with two marks", "use {t} now", t=f"{rand(ALNUM, 9)}^{rand(ALNUM, 9)}|{rand(ALNUM, 9)}"),
    token("cloud secret that reads as a path", "secret {t} here", t=slashed_cloud_secret()),
]

MNEMONIC_WORDS = ("abandon ability able about above absent absorb abstract absurd abuse access accident account "
                  "acid across action actor adapt address adjust admit adult advance advice afford again agent "
                  "zebra zero zone orbit vivid wrist").split()


def byte_values(size):
    return [RNG.randrange(256) for _ in range(size)]


def phrase(words):
    return " ".join(RNG.choice(MNEMONIC_WORDS) for _ in range(words))


# Mnemonic phrases with no name draw their words apart from the other tables.
KEYS_RNG = random.Random(47)


def key_phrase(words):
    return " ".join(KEYS_RNG.sample(MNEMONIC_WORDS, words))


def setup_key(size, groups=False, lower=False):
    """A one-time seed as apps show it for manual entry."""
    while True:
        seed = "".join(KEYS_RNG.choice(CAPS) for _ in range(size))
        if sum(c.isdigit() for c in seed) >= 2:
            break
    if groups:
        seed = " ".join(seed[k:k + 4] for k in range(0, size, 4))
    return seed.lower() if lower else seed


def codes(names):
    return dict(zip(names, backup_codes(len(names), " ").split()))


def backup_codes(count, separator):
    """Backup codes of the shapes sites print: digits, groups, small letters and digits."""
    shapes = [lambda: str(KEYS_RNG.randrange(10**7, 10**10)),
              lambda: f"{KEYS_RNG.randrange(10**4, 10**5)}-{KEYS_RNG.randrange(10**4, 10**5)}",
              lambda: "".join(KEYS_RNG.choice("abcdef") for _ in range(2)) + str(KEYS_RNG.randrange(10, 99)) + "-"
              + str(KEYS_RNG.randrange(1000, 9999)),
              lambda: "".join(KEYS_RNG.choice("abcdefghjkmnpqrstuvwxyz") for _ in range(7)) + str(KEYS_RNG.randrange(100, 999))]
    return separator.join(KEYS_RNG.choice(shapes)() for _ in range(count))


# Key material that is no text, after a word that names it: bytes written as
# numbers in the forms of several languages, in hexadecimal pairs, and a
# wallet's mnemonic phrase.
KEY_FORMS = [
    case("bytes as a list", "key = {b}", b=str(byte_values(32))),
    case("bytes of a call", "secret_key = bytes([{b}])", b=", ".join(hex(x) for x in byte_values(32))),
    case("typed array", "const signingKey = new Uint8Array([{b}]);", b=", ".join(map(str, byte_values(16)))),
    case("array of C", "static const uint8_t private_key[32] = {{{b}}};",
         b=", ".join(f"0x{x:02x}" for x in byte_values(32))),
    case("hexadecimal pairs", "the private key: {b} (from the HSM)", b=" ".join(f"{x:02x}" for x in byte_values(32))),
    case("hexadecimal pairs with colons", "the key is {b}", b=":".join(f"{x:02X}" for x in byte_values(32))),
    case("mnemonic", "mnemonic: {w}", w=phrase(12)),
    case("seed phrase in a sentence", "my seed phrase is {w} and I lost it", w=phrase(24)),
    case("recovery words in a variable", 'RECOVERY_WORDS="{w}"', w=phrase(12)),
    # The Base32 seed of one-time passwords after a name of one, a few words on.
    case("one-time password seed", "TOTP secret {s}", s=rand(CAPS, 16)),
    case("two-factor seed in a sentence", "my 2fa seed for the mail is {s} now", s=rand(CAPS, 16)),
    case("authenticator key in groups", "authenticator setup key: {a} {b} {c} {d}",
         **{group: rand(CAPS, 4).lower() for group in "abcd"}),
    case("seed in a variable", "OTP_SEED={s}", s=rand(CAPS, 32)),
    # A key file's contents after its name, and a key's bytes with no name.
    case("wallet key file", "$ cat ~/.config/solana/id.json\n{b}", b=str(byte_values(64)).replace(" ", "")),
    case("keypair file in prose", "the contents of validator-keypair.json are {b}", b=str(byte_values(48))),
    case("dump of a key file", "od -An -tx1 ~/.ssh/secret.bin\n {a}\n {b}",
         a=" ".join(f"{x:02x}" for x in byte_values(16)), b=" ".join(f"{x:02x}" for x in byte_values(16))),
    case("hexdump of a key file", "hexdump -C /etc/node/node.key\n00000000  {a}  |..|",
         a=" ".join(f"{x:02x}" for x in byte_values(16))),
    case("seed bytes alone", "here you go: {b}", b=str(byte_values(32))),
    # A mnemonic phrase told by its words, whatever names it.
    case("mnemonic with no name", "{w}", w=key_phrase(12)),
    case("numbered wallet words", "wallet words: {w}", w=" ".join(f"{n}. {word}" for n, word in enumerate(key_phrase(24).split(), 1))),
    case("secret phrase, one word a line", "Secret Recovery Phrase\n{w}", w="\n".join(key_phrase(15).split())),
    case("seed words in Spanish, with commas", "frase semilla: {w}", w=", ".join(key_phrase(18).split())),
    # A one-time seed shown for manual entry, and backup codes, in wordings of their own.
    case("manual entry code", "Can't scan it? Use this manual entry code: {s}", s=setup_key(32, groups=True, lower=True)),
    case("seed with no name", "then type {s} in the app", s=setup_key(16)),
    case("key for the authenticator", "Schlüssel für die Authenticator-App:\n{s}", s=setup_key(32, groups=True)),
    case("scratch codes one a line", "Your emergency scratch codes are:\n{a}\n{b}\n{c}", **codes("abc")),
    case("backup codes apart by blanks", "2FA backup codes {a} {b} {c} (each works once)", **codes("abc")),
    case("emergency codes in German", "Notfallcodes: {a}, {b}, {c}", **codes("abc")),
    case("recovery codes in Russian, numbered", "Коды восстановления:\n{c}",
         c="\n".join(f"{n}. {code}" for n, code in enumerate(backup_codes(4, " ").split(), 1))),
    case("backup codes in Chinese", "备用码：{a} {b}", **codes("ab")),
]

# A password or key given to a command-line tool.
COMMANDS = [
    case("database client, attached", "mysql -u root -p{p} billing", p=pw()),
    case("database client, flag", "mongosh --host db -u admin -p {p}", p=pw()),
    case("key-value store", "redis-cli -h cache -a {p} ping", p=pw()),
    case("sql server client", "sqlcmd -S db -U sa -P '{p}' -Q 'select 1'", p=pw()),
    case("remote shell", "sshpass -p {p} ssh deploy@host", p=pw()),
    case("remote shell, long flag", "plink -ssh deploy@host -pw {p}", p=pw()),
    case("container registry", "docker login -u ci -p {p} registry.example.com", p=pw()),
    case("key store", "keytool -importkeystore -srcstorepass {p} -deststorepass {q}", p=pw(), q=pw()),
    case("key generator", "ssh-keygen -t ed25519 -N {p} -f key", p=pw()),
    case("TLS tool", "openssl pkcs12 -export -passout pass:{p} -out a.p12", p=pw()),
    case("HTTP client", "curl -u admin:{p} https://api.example.com/x", p=pw()),
    case("HTTP client, long flag", "curl --user=admin:{p} https://api.example.com/x", p=pw()),
    case("directory client", "ldapsearch -x -D cn=admin -w {p}", p=pw()),
    case("file share client", "smbclient //srv/share -U admin%{p}", p=pw()),
    case("password-file writer", "htpasswd -b /etc/nginx/.htpasswd admin {p}", p=pw()),
    case("database tool, user/password", "sqlplus scott/{p}@orcl", p=pw()),
    case("passphrase flag", "gpg --batch --passphrase {p} --decrypt f.gpg", p=pw()),
    # Tools of no known convention: -p, -P or -w after a user given by flag;
    # what echo writes into a tool that reads a password; a password as a
    # tool's argument or in the environment of a command.
    case("any tool, user then -p", "cf login -a api.example.org -u dev -p {p}", p=pw()),
    case("any tool, user then -P", "mosquitto_pub -h broker -u dev -P {p} -t t -m hi", p=pw()),
    case("piped into a password reader", "echo '{p}' | openconnect --passwd-on-stdin vpn.example.org", p=pw()),
    case("piped into a password-file writer", "echo 'deploy:{p}' | sudo chpasswd", p=pw()),
    case("password as a tool's argument", "mysqladmin -u root password {p}", p=pw()),
    case("database client, quoted and attached", "mysql -uroot -p'{p}' billing", p=pw()),
    case("database client, double-quoted and attached", 'mariadb-dump -u root -p"{p}" billing', p=pw()),
    case("password in a command's environment", "SSHPASS={p} sshpass -e ssh deploy@host", p=pw()),
    # A password as a positional argument, on every platform: Windows and
    # PowerShell, brokers, chat servers, directory services.
    case("Windows local user", "net user deploy {p} /add", p=pw()),
    case("Windows share on a drive", "net use Z: \\\\files\\ops {p} /user:CORP\\deploy", p=pw()),
    case("Windows credential store", "cmdkey /add:srv01 /user:deploy /pass:{p}", p=pw()),
    case("Windows scheduled task", "schtasks /create /tn nightly /tr run.cmd /ru deploy /rp {p}", p=pw()),
    case("Windows service account", "sc.exe config svc obj= .\\deploy password= {p}", p=pw()),
    case("PowerShell secure string", "ConvertTo-SecureString '{p}' -AsPlainText -Force", p=pw()),
    case("PowerShell secure string, named", '$s = ConvertTo-SecureString -String "{p}" -AsPlainText -Force', p=pw()),
    case("message broker user", "rabbitmqctl add_user deploy {p}", p=pw()),
    case("message broker password change", "rabbitmqctl change_password deploy {p}", p=pw()),
    case("chat server user", "ejabberdctl register deploy example.org {p}", p=pw()),
    case("directory service password, old and new", "dscl . -passwd /Users/deploy {o} {p}", o=pw(), p=pw()),
    case("broker password file", "mosquitto_passwd -b /etc/mosquitto/passwd deploy {p}", p=pw()),
    case("key-value store user", "redis-cli ACL SETUSER deploy on >{p} ~* +@all", p=pw()),
    case("document store password change", "mongosh --eval 'db.changeUserPassword(\"app\", \"{p}\")'", p=pw()),
    case("graph store user", "CALL dbms.security.createUser('deploy', '{p}', false)", p=pw()),
    case("password hash tool", "openssl passwd -6 -salt {s} {p}", keep=("s",), s=rand(ALNUM, 8), p=pw()),
    case("password-file writer, with a cost", "htpasswd -b -C 12 /etc/nginx/.htpasswd deploy {p}", p=pw()),
    case("key-value store at its prompt", "127.0.0.1:6379> AUTH default {p}", p=pw()),
    case("key-value store, quoted in prose", "then I ran `AUTH {p}` in the client", p=pw()),
    case("Wi-Fi passphrase tool", "wpa_passphrase HomeNet {p}", p=pw()),
    case("remote desktop client", "xfreerdp /u:deploy /p:{p} /v:10.0.0.5", p=pw()),
    case("network monitor", "snmpwalk -v3 -u mon -l authPriv -a SHA -A {p} -x AES -X {q} 10.0.0.1", p=pw(), q=pw()),
    case("sync tool's obscured password", "rclone obscure {p}", p=pw()),
    case("directory password change", "ldappasswd -x -D cn=admin,dc=ex -w {p} -s {q} uid=bob,dc=ex", p=pw(), q=pw()),
    case("key-value store's configuration", "requirepass {p}\nmasterauth {q}", p=pw(), q=pw()),
    case("key-value store's setting at run time", "127.0.0.1:6379> CONFIG SET requirepass {p}", p=pw()),
]

# Labelled values in every configuration syntax.
CONFIGURATION = [
    case("shell export", "export DB_PASSWORD={p}", p=pw()),
    case(".env quoted", 'STRIPE_API_KEY="{p}"', p=rand(ALNUM, 24)),
    case("INI in lower case", "[database]\npassword = {p}\nuser = app", p=pw()),
    case("YAML", "database:\n  password: {p}\n  port: 5432", p=pw()),
    case("YAML block scalar", "tls:\n  private_key: |\n    {a}\n    {b}\n  port: 443", a=rand(B64, 40), b=rand(B64, 40)),
    case("YAML folded, next lines", "db:\n  passphrase: >-\n    {a}\n  host: x", a=pw()),
    case("YAML value on the next line", "db:\n  password:\n    {p}\n  host: x", p=pw()),
    case("JSON", '{{"user": "app", "adminPassword": "{p}"}}', p=pw()),
    case("TOML", '[auth]\nclient_secret = "{p}"', p=rand(ALNUM, 20)),
    case("XML attribute", '<connection host="db" password="{p}" user="app"/>', p=pw()),
    case("XML element", "<server><password>{p}</password></server>", p=pw()),
    case("named setting and its value", '<add key="ApiKey" value="{p}"/>', p=rand(ALNUM, 20)),
    case("container environment", "env:\n  - name: DB_PASSWORD\n    value: {p}", p=pw()),
    case("connection string", "Server=db;Database=app;User ID=admin;Password={p};Encrypt=true", p=pw()),
    case("account key in a connection string", "AccountName=acct;AccountKey={k};EndpointSuffix=core.windows.net",
         k=rand(B64, 86) + "=="),
    case("shared access signature", "Endpoint=sb://ns.example.net/;SharedAccessSignature=sv=2022&sig={s}",
         s=rand(ALNUM, 30)),
    case("netrc", "machine api.example.com login octo password {p}", p=pw()),
    case("netrc over lines", "machine db.internal\n  login app\n  password {p}", p=pw()),
    case(".pgpass", "db.internal:5432:billing:app:{p}", p=pw()),
    case("SQL password", "CREATE USER app WITH PASSWORD '{p}';", p=pw()),
    case("SQL identified by", "ALTER USER 'app'@'%' IDENTIFIED BY '{p}';", p=pw()),
    case("cookie header", "Cookie: sessionid={a}; csrftoken={b}", a=rand(ALNUM, 20), b=rand(ALNUM, 12)),
    case("set-cookie header", "Set-Cookie: session={a}; Path=/; HttpOnly", a=rand(ALNUM, 24)),
    case("session cookie beside settings", "curl -H 'Cookie: theme=dark; PHPSESSID={a}; connect.sid={b}' https://x.example.com",
         a=rand(ALNUM, 26), b="s%3A" + rand(ALNUM, 24)),
    case("URL query parameter", "https://api.example.com/v1/data?access_token={t}&limit=10", t=rand(ALNUM, 18)),
    case("signature in a query", "https://acct.example.net/c/f?sv=2022-11-02&sp=r&sig={s}%3D", s=rand(ALNUM, 20)),
    case("header", "X-Api-Key: {k}", k=rand(ALNUM, 14)),
    case("authorization header", "Authorization: Basic {k}", k=rand(B64, 16)),
    case("bearer token", "curl -H 'Authorization: Bearer {k}' /api", k=rand(ALNUM, 26)),
    case("PHP array", "'password' => '{p}',", p=pw()),
    case("literal passed to a secret setter", "conn.set_password('{p}')", p=pw()),
    case("kubectl literal", "kubectl create secret generic db --from-literal=password={p}", p=pw()),
    case("dotted property", "spring.datasource.password={p}", p=pw()),
    case("annotated with a default", 'token: Optional[str] = "{p}"', p=rand(ALNUM, 20)),
    case("name and value as a call's arguments", "define( 'DB_PASSWORD', '{p}' );", p=pw()),
    case("index assignment", 'os.environ["STRIPE_API_KEY"] = "{k}"', k=rand(ALNUM, 24)),
    case("triple-quoted", 'password = """{p}"""', p=pw()),
    case("key of random letters", "SENDGRID_API_KEY={k}",
         k="".join(RNG.choice(string.ascii_letters) for _ in range(24))),
    case("registry auth in Base64", '{{"auths": {{"r.example.com": {{"auth": "{k}"}}}}}}', k=rand(B64, 24)),
    case("system property flag", "java -Djavax.net.ssl.keyStorePassword={p} -jar app.jar", p=pw()),
    # Labels in the languages our users write settings in.
    case("Portuguese label", "senha: {p}", p=pw()),
    case("Portuguese label in a name", "DB_SENHA={p}", p=pw()),
    case("Spanish label", "contraseña = {p}", p=pw()),
    case("German label", "Passwort: {p}", p=pw()),
    case("French label", "mot_de_passe={p}", p=pw()),
    case("Russian label", "пароль: {p}", p=pw()),
    case("Chinese label in a name, full-width colon", "数据库密码：{p}", p=pw()),
    case("Japanese label in JSON", '{{"パスワード": "{p}"}}', p=pw()),
    case("Korean label in YAML", "db:\n  비밀번호: {p}", p=pw()),
    case("Swedish label in capitals", "LÖSENORD={p}", p=pw()),
    case("Czech label", "heslo = '{p}'", p=pw()),
    case("Greek label", "Κωδικός: {p}", p=pw()),
    case("Hindi label, vowel signs and all", "पासवर्ड = {p}", p=pw()),
    case("Vietnamese label of two words", "Mật khẩu: {p}", p=pw()),
    case("Arabic label of two words", "كلمة السر = {p}", p=pw()),
    case(".pgpass of any host", "*:*:*:replicator:{p}", p=pw()),
    case("container build ENV", "ENV DB_PASSWORD {p}", p=pw()),
    case("default of a parameter", "POSTGRES_PASSWORD: ${{POSTGRES_PASSWORD:-{p}}}", p=pw()),
    # A value on the line after its name, a server's directive, the text of
    # an element that a key names, SQL strings with a prefix or after SET
    # PASSWORD FOR.
    case("JSON value on the next line", '{{\n  "client_secret":\n      "{p}"\n}}', p=pw()),
    case("value after a line continuation", 'PASSWORD = \\\n    "{p}"', p=pw()),
    case("server directive", "AuthLDAPBindPassword {p}", p=pw()),
    case("property with a blank separator", "ldap.bind.password   {p}", p=pw()),
    case("element text a key names", '<entry key="db.password">{p}</entry>', p=pw()),
    case("element text a name names", '<setting name="SmtpPassword">{p}</setting>', p=pw()),
    case("SQL Unicode string", "CREATE LOGIN app WITH PASSWORD = N'{p}', CHECK_POLICY = OFF;", p=pw()),
    case("SQL escape string", "ALTER ROLE app PASSWORD E'{p}';", p=pw()),
    case("SQL SET PASSWORD FOR", "SET PASSWORD FOR 'app'@'localhost' = '{p}';", p=pw()),
    case("escaped quote inside a JSON value", '{{"password": "ab\\"{p}"}}', p=pw()),
    case("user and password as a pair", "requests.get(url, auth=('admin', '{p}'))", p=pw()),
    case("user and password to a basic-auth call", "HTTPBasicAuth('admin', '{p}')", p=pw()),
    case("authorization in a mapping, other scheme", "fetch(u, {{ headers: {{ 'Authorization': 'Token {t}' }} }})",
         t=rand(ALNUM, 14)),
    case("fish set", "set -x API_TOKEN {t}", t=rand(ALNUM, 16)),
    case("Windows setx", "setx DB_PASSWORD {p}", p=pw()),
    case("make's conditional assignment", "DB_PASSWORD ?= {p}", p=pw()),
    case("Wi-Fi pre-shared key", 'network={{\n  ssid="home"\n  psk="{p}"\n}}', p=pw()),
    case("doubled quote inside a YAML value", "password: 'it''s-{p}'", p=pw()),
    case("doubled quote inside an SQL string", "CREATE USER app WITH PASSWORD 'ab''{p}';", p=pw()),
    case("quoted pieces a shell glues", "DB_PASSWORD='ab'\"'\"'{p}'", p=pw()),
    case("authorization of a scheme nobody listed", "Authorization: Splunk {t}", t=rand(HEX, 8) + "-" + rand(HEX, 4)),
    case("authorization of a dashed scheme", "Authorization: Klaviyo-API-Key pk_{t}", t=rand(ALNUM, 12)),
    case("YAML flow mapping", "db: {{user: app, password: {p}, port: 5432}}", p=rand(ALNUM, 9) + "_" + rand(ALNUM, 4)),
]

# New tables and the values drawn while the tests run come from their own
# generator, so that the tables after them keep theirs.
OWN_RNG = random.Random(48)


def own_value():
    """Letters and digits, then a mark and more of them."""
    pieces = ["".join(OWN_RNG.choice(ALNUM) for _ in range(8)) + OWN_RNG.choice(string.digits),
              "".join(OWN_RNG.choice(ALNUM) for _ in range(5))]
    return OWN_RNG.choice("!#%^*-_").join(pieces)


# A block whose own name says it holds a credential, the value under one of
# the keys that hold a block's value, in every block syntax.
NAMED_BLOCKS = [
    case("Terraform variable on one line", 'variable "db_password" {{ default = "{p}" }}', p=pw()),
    case("Terraform variable over lines", 'variable "api_token" {{\n  type      = string\n  sensitive = true\n  default   = "{t}"\n}}',
         t=rand(ALNUM, 24)),
    case("HCL map under the name", 'locals {{\n  smtp_passwd = {{\n    value = "{p}"\n  }}\n}}', p=pw()),
    case("TOML table", '[secrets.db_password]\ninitial_value = "{p}"', p=pw()),
    case("INI section", "[vault_token]\nvalue = {t}\n\n[other]\nname = x", t=rand(ALNUM, 20)),
    case("YAML mapping", "client_secret:\n  description: used by the app\n  value: {p}", p=pw()),
    case("CloudFormation parameter", "Parameters:\n  DBPassword:\n    Type: String\n    NoEcho: true\n    Default: {p}", p=pw()),
    case("JSON object on one line", '{{"db_password": {{"type": "string", "defaultValue": "{p}"}}}}', p=pw()),
    case("JSON object over lines", '{{\n  "webhook_secret": {{\n    "type": "string",\n    "value": "{p}"\n  }}\n}}', p=pw()),
    case("server configuration block", "admin_pass {{\n    value {p};\n}}", p=pw()),
    case("XML element of its own", "<encryption_key>\n  <value>{k}</value>\n</encryption_key>", k=rand(ALNUM, 32)),
    case("workflow input", "inputs:\n  deploy_token:\n    required: false\n    default: {t}", t=rand(ALNUM, 20)),
    case("container environment, quoted", 'env:\n  - name: GITHUB_TOKEN\n    value: "{t}"', t=rand(ALNUM, 30)),
    case("container environment, another key", "- name: SMTP_PASSWORD\n  default: {p}", p=pw()),
    case("environment in JSON", '[{{"name": "STRIPE_API_KEY", "value": "{k}"}}]', k=rand(ALNUM, 24)),
    case("a number under a token's block", 'variable "vault_token" {{ default = "{n}" }}', n=digits(9)),
    case("element named as the credential, its value attribute", '<db_password value="{p}"/>', p=own_value()),
    case("YAML anchor before the block", "db_password: &pw\n  value: {p}", p=own_value()),
    case("parameter named by its path", '{{"Name": "/prod/db_password", "Value": "{p}", "Type": "SecureString"}}',
         p=own_value()),
    case("key field in capitals", "- key: DB_PASSWORD\n  value: {p}", p=own_value()),
    case("variable field", "- variable: API_TOKEN\n  value: {t}", t=own_value()),
    case("Terraform variable, a here-document", 'variable "db_password" {{\n  type = string\n  default = <<EOT\n{p}\nEOT\n}}',
         p=own_value()),
    case("Terraform variable, an indented here-document", 'variable "api_token" {{\n  default = <<-EOT\n    {t}\n  EOT\n}}',
         t=own_value()),
    case("a here-document after the label", "client_secret = <<EOT\n{p}\nEOT", p=own_value()),
    case("YAML scalar with its type's tag", "vault_token: !!str {t}\nsigning_key: !!binary |\n  {k}\nport: 1",
         t=own_value(), k=rand(B64, 40)),
    case("web server variable", 'server {{\n  set $db_password "{p}";\n  set $api_token {t};\n}}', p=own_value(),
         t=own_value()),
    case("web server environment", "SetEnv VAULT_TOKEN {t}\nSetEnv ADMIN_PASS {p}", t=rand(ALNUM, 6), p=own_value()),
]

# URLs whose password holds the URL's own delimiters.
URLS = [
    case("database URL", "postgres://app:{p}@db.internal:5432/billing", p=rand(ALNUM, 12)),
    case("slash, plus and equals in the password", "postgresql://app:{a}/{b}+={c}@db/billing",
         a=rand(ALNUM, 5), b=rand(ALNUM, 5), c=rand(ALNUM, 5)),
    case("at sign in the password", "redis://default:{a}@{b}@cache.internal:6379/0", a=rand(ALNUM, 6),
         b=rand(ALNUM, 6)),
    case("encoded at sign", "mongodb+srv://admin:{a}%40{b}@cluster0.example.net/prod", a=rand(ALNUM, 6),
         b=rand(ALNUM, 6)),
    case("forge user and token", "https://x-access-token:{t}@git.example.org/org/repo.git", t=rand(ALNUM, 30)),
    case("in a variable", "DATABASE_URL=mysql://billing:{p}@db/billing", p=rand(ALNUM, 12)),
    case("quote in the password", "amqp://svc:{p}@mq.internal:5672/vh", p=rand(ALNUM, 5) + "'" + rand(ALNUM, 5)),
    case("JSON that escapes its slashes", '{{"url": "https:\\/\\/u:{p}@db\\/x"}}', p=pw()),
]

PUTTY = ("PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: eddsa-key-20240101\nPublic-Lines: 2\n"
         "{a}\n{a}\nPrivate-Lines: 1\n{b}\nPrivate-MAC: {m}")
# Private keys in the forms they are pasted in.
PRIVATE_KEYS = [
    case("PEM, RSA", "-----BEGIN RSA PRIVATE KEY-----\n{a}\n{b}\n-----END RSA PRIVATE KEY-----", a=rand(B64, 64),
         b=rand(B64, 64)),
    case("PEM, OpenSSH", "-----BEGIN OPENSSH PRIVATE KEY-----\n{a}\n-----END OPENSSH PRIVATE KEY-----",
         a=rand(B64, 70)),
    case("PEM, cut before its end", "-----BEGIN PRIVATE KEY-----\n{a}", a=rand(B64, 64)),
    case("PuTTY key file", PUTTY, a=rand(B64, 44), b=rand(B64, 44), m=rand(HEX, 64)),
    case("kubeconfig client-key-data",
         "users:\n- name: admin\n  user:\n    client-key-data: LS0tLS1CRUdJTiBSU0EgUFJJVkFURSBLRVktLS0tLQo{a}",
         a=rand(B64, 80)),
    case("JWK private members", '{{"kty": "EC", "crv": "P-256", "d": "{d}", "x": "{x}"}}', d=rand(B64URL, 43),
         x=rand(B64URL, 43)),
    case("age secret key", "{k}", k="AGE-SECRET-KEY-1" + "".join(RNG.choice(BECH32) for _ in range(58))),
    case("PKCS#8 in JSON", '{{"private_key": "-----BEGIN PRIVATE KEY-----\\n{a}\\n{b}\\n-----END PRIVATE KEY-----\\n"}}',
         a=rand(B64, 64), b=rand(B64, 64)),
]

# A password in a sentence, as users write it in their questions.
PROSE = [
    case("after the label", "Deploy with password {p} today", p=pw()),
    case("after is", "The staging password is {p}, rotate it", p=pw()),
    case("after to, ending a sentence", "I set the DB password to {p}.", p=pw()),
    case("a passphrase", "use passphrase {p} for the key", p=pw()),
    case("a secret", "the webhook secret {p} goes in the header", p=rand(ALNUM, 12)),
    case("German", "Das Passwort ist {p} und bleibt geheim", p=pw()),
    case("Markdown's bold label", "- **Password:** {p}\n- **API token**: {t}", p=pw(), t=rand(ALNUM, 14)),
]

CRYPT = "./" + ALNUM
# Password hashes in the modular crypt format: all but the scheme's id goes.
PASSWORD_HASHES = [
    case("shadow line", "root:$6${s}${h}:19000:0:99999:7:::", s=rand(CRYPT, 8), h=rand(CRYPT, 86)),
    case("htpasswd line", "admin:$apr1${s}${h}", s=rand(CRYPT, 8), h=rand(CRYPT, 22)),
    case("bcrypt in JSON", '{{"hash": "$2b$12${h}"}}', h=rand(CRYPT, 53)),
    case("argon2 with parameters", "$argon2id$v=19$m=65536,t=3,p=4${s}${h}", s=rand(B64, 22), h=rand(B64, 43)),
    case("yescrypt", "dev:$y$j9T${s}${h}:19700:0:99999:7:::", s=rand(CRYPT, 22), h=rand(CRYPT, 43)),
]

# Stored in the clear by the whole-word and plain-number rules of the last
# change: password, passphrase and secret labels take any value, also at the
# end of a longer word.
REGRESSION = [
    case("number under password", "password={n}", n=str(RNG.randrange(100000, 999999))),
    case("date under a one-word name", "PGPASSWORD={n} psql -h db", n=f"2024{RNG.randrange(1000, 9999)}"),
    case("digits under secret", "pin_secret: {n}", n=str(RNG.randrange(10**9, 10**10))),
    case("one-word token label", "apitoken={t}", t=rand(ALNUM, 10)),
    case("secret ending a word", "mysecret={t}", t=rand(ALNUM, 12)),
    case("password ending a word", "dbpassword={t}", t=rand(ALNUM, 12)),
    case("camel-case password in JSON", '{{"adminPassword": "{t}"}}', t=rand(ALNUM, 12)),
    case("passphrase", "signing_passphrase = {n}", n=str(RNG.randrange(10**7, 10**8))),
]

# Mnemonic phrases in the word lists of other languages (a sample of each),
# key files dumped in more forms, seeds grouped in eights or with no digit.
LISTS_RNG = random.Random(51)
MNEMONIC_WORDS_ABROAD = {
    "Spanish": "oriente engaño rígido avena burro charla privar bebida hormiga arruga casa supremo ser bucle largo centro",
    "French": "séduire bistouri décembre girafe bobard relatif bannière gentil badge désobéir maison saumon doseur cueillir "
              "moniteur ethnie",
    "Italian": "cronaca gomito sabotato coricato bravura blando ingordo zefiro srotolato pila turbare tolto ristoro parere "
               "milano gazebo",
    "Japanese": "そうき かおり つたえる ろくが にうけ みのう ちけいず おもいで くせん ふへん こもじ なれる こうりつ るいけい ぶんぽう うごかす",
    "Korean": "넷째 위협 입력 장군 휴일 표면 깨달음 대량 얼굴 항구 기운 긍정적 원고 퇴원 열차 주인",
    "simplified Chinese": "喝 制 汁 码 优 圆 叠 九 践 男 球 符 鸭 敏 丘 达",
    "traditional Chinese": "良 穆 冒 碎 案 俗 監 涼 妹 槽 掉 佔 類 刑 右 束",
}


def phrase_abroad(language, words=12):
    return (" " if language != "Japanese" else "\u3000").join(
        LISTS_RNG.sample(MNEMONIC_WORDS_ABROAD[language].split(), words))


def held_value():
    """Letters and digits, a mark, more of them."""
    return "".join(LISTS_RNG.choice(ALNUM) for _ in range(8)) + LISTS_RNG.choice(string.digits) + \
        LISTS_RNG.choice("!#%^*-_") + "".join(LISTS_RNG.choice(ALNUM) for _ in range(5))


def held_digits(size):
    return "".join(LISTS_RNG.choice(string.digits) for _ in range(size))


def held_bytes(size):
    return [LISTS_RNG.randrange(256) for _ in range(size)]


def held_seed(size, letters_only=False):
    alphabet = string.ascii_uppercase if letters_only else CAPS
    while True:
        seed = "".join(LISTS_RNG.choice(alphabet) for _ in range(size))
        if letters_only or any(c.isdigit() for c in seed):
            return seed


def grouped(seed, size):
    return " ".join(seed[k:k + size] for k in range(0, len(seed), size))


def numbered_phrase():
    """Twelve words one a line after their numbers, one said twice in a row."""
    words = key_phrase(11).split()
    words.insert(5, words[4])
    return "\n".join(f"{n}) {word}" for n, word in enumerate(words, 1))


KEY_MATERIAL_ANY_LIST = [
    *[case(f"mnemonic in {language}", "{w}", w=phrase_abroad(language)) for language in MNEMONIC_WORDS_ABROAD],
    case("mnemonic in Spanish after a name", "frase de recuperación: {w}", w=phrase_abroad("Spanish", 15)),
    case("mnemonic in French in a sentence", "restaure le portefeuille avec {w} puis attends", w=phrase_abroad("French")),
    case("numbered words with one said twice", "{w}", w=numbered_phrase()),
    case("words in a table's rows", "| # | word |\n|---|---|\n{w}",
         w="\n".join(f"| {n} | {word} |" for n, word in enumerate(key_phrase(12).split(), 1))),
    case("key file as bare hexadecimal bytes", "$ cat ~/.config/wallet/keypair.json\n{b}",
         b=", ".join(f"0x{x:02x}" for x in held_bytes(64))),
    case("key file as typed bytes", "cat keys/validator-keypair.json\n[{b}]", b=", ".join(f"{x}u8" for x in held_bytes(64))),
    case("key file with an ending of its own", "~/.ssh/id_ed25519.raw: {b}", b=" ".join(f"{x:02x}" for x in held_bytes(32))),
    case("plain hexadecimal dump of a key file", "xxd -p secrets/master.key\n{a}\n{b}",
         a="".join(f"{x:02x}" for x in held_bytes(30)), b="".join(f"{x:02x}" for x in held_bytes(2))),
    case("typed bytes with no name", "const SEED: [u8; 32] = [{b}];", b=", ".join(f"{x}u8" for x in held_bytes(32))),
    case("seed in groups of eight", "secret key for the authenticator app {s}", s=grouped(held_seed(32), 8)),
    case("seed in small letters after a word", "or enter {s} manually", s=grouped(held_seed(32).lower(), 4)),
    case("seed of letters alone", "type {s} in the app", s=grouped(held_seed(32, letters_only=True), 4)),
]

# Values whose shape a label's or a sentence's rules read as words: a token
# of capitals, "_", digits and small letters; small letters in backquotes
# after a password word; a value after a label in Markdown's bold. And
# values named by where they stand: under a table's header that names them,
# after an account that systems ship with.
LABELLED_SHAPES = [
    case("a table's password column", "| host | user | password |\n|---|:---|---|\n| db1 | app | {p} |\n"
         "| nas | admin | `{q}` |\n| wifi | - | {l} |\n| door | - | {d} |", p=held_value(), q=held_value(),
         l="".join(LISTS_RNG.choice(string.ascii_lowercase) for _ in range(13)), d=held_digits(6)),
    case("a table's token column in another language", "| Dienst | Token |\n| --- | --- |\n| CI | {t} |",
         t=held_value()),
    case("values with a semicolon inside", "openssl enc -d -k {a};{A} -in s.enc\nvault write auth/userpass/users/bob "
         "password={b};{B}\nDB_PASSWORD={c};{C}\npsexec \\\\srv -u admin -p {d};{D} cmd",
         **{name: held_digits(1) + "".join(LISTS_RNG.choice(ALNUM) for _ in range(3)) for name in "abcd"},
         **{name: LISTS_RNG.choice(string.ascii_uppercase) + "".join(LISTS_RNG.choice(string.ascii_lowercase) for _ in range(4))
            for name in "ABCD"}),
    case("a schema's default among a type's alternatives", 'db_password: string | *"{p}"\napi_token: string | *"{t}" @tag(t)',
         p=held_value(), t="".join(LISTS_RNG.choice(string.ascii_lowercase) for _ in range(13))),
    case("a login call's literals", "```python\nclient.login('admin', '{p}')\n```\napi.sign_in(\"bob\", \"{q}\", remember=True)",
         p=held_value(), q=held_value()),
    case("an account and its password", "root / {p}\nthen log in as admin / {q} on the console", p=held_value(),
         q=held_value()),
    case("token joined by an underscore", "VAULT_TOKEN={t}\nsigning_token: {u}\nthen set VAULT_TOKEN to {v} and retry",
         **{name: "".join(LISTS_RNG.choice(string.ascii_uppercase) for _ in range(4)) + "_" + held_digits(4)
            + "".join(LISTS_RNG.choice(string.ascii_lowercase) for _ in range(3)) for name in "tuv"}),
    case("small letters in backquotes", "the admin password is `{p}`",
         p="".join(LISTS_RNG.choice(string.ascii_lowercase) for _ in range(13))),
    case("a label in bold", "**Password for staging**: {p}\n**Password for prod:** {q}", p=held_value(), q=held_value()),
]


# Secrets in the shapes of ordinary lines that keep their words: named as no
# public key, digest or id of content, or given after a prompt, an
# exception's name or a page's address.
NEAR_RNG = random.Random(52)


def near(alphabet, size):
    return rand(alphabet, size, NEAR_RNG)


def near_b64(size):
    return base64.b64encode(NEAR_RNG.randbytes(size)).decode()


def near_pw():
    return near(ALNUM, 9) + NEAR_RNG.choice("!#%^*-_") + near(ALNUM, 4)


NEAR_ORDINARY = [
    case("tunnel's private key", "[Interface]\nPrivateKey = {k}\nListenPort = 51820", k=near_b64(32)),
    case("private key named in JSON", '{{"privateKey": "{k}", "publicKey": "{p}"}}', keep=("p",), k=near_b64(32),
         p=near_b64(32)),
    case("Nostr secret key", "my nostr key: nsec1{k}", k=near("qpzry9x8gf2tvdw0s3jn54khce6mua7l", 58)),
    case("session id in hex", "session_id={h} trace_id={t}", keep=("t",), h=near(HEX, 32), t=near(HEX, 32)),
    case("token after a colon", "token:{k}", k=near_b64(32).rstrip("=")),
    case("password after a prompt with its folder", "alice@laptop ~/app % export DB_PASSWORD={p}", p=near_pw()),
    case("password in an exception's message", "app.errors.LoginError: password: {p}", p=near_pw()),
    case("password after a reset page's address", "reset it at https://example.com/reset-password and use {p}",
         p=near_pw()),
    case("private member after a public one holding eyJ", '{{"kty":"RSA","n":"{n}","e":"AQAB","d":"{d}"}}', keep=("n",),
         n=near(B64URL, 40) + "eyJ" + near(B64URL, 40), d=near(B64URL, 43)),
    case("cookie numbered as a setting is", "Cookie: theme=dark; pref=GA1.{k}", k=near(ALNUM, 24)),
    case("token a git command printed", "$ git config --get github.token\n{h}", h=near(HEX, 40)),
    case("fallbacks of lookups", "const token = process.env.API_TOKEN || '{a}';\npassword = os.environ.get('DB_PASSWORD') or "
         "\"{b}\"\napiKey: process.env.API_KEY ?? \"{c}\",", a=near(ALNUM, 20), b=near_pw(), c=near(ALNUM, 24)),
]


def stored_record(tmp_path, text):
    hook = HookRunner(tmp_path)
    memory_file = tmp_path / "store" / "memory.json"
    hook.env["MEMORY_FILE"] = str(memory_file)
    # Long texts are stored whole, so every line of them is checked.
    hook.env["KORVEL_SUMMARY_TASK_CHARS"] = hook.env["KORVEL_SUMMARY_OUTCOME_CHARS"] = "100000"
    transcript = tmp_path / "t.jsonl"
    transcript.write_text(
        json.dumps({"type": "user", "message": {"role": "user",
                                                 "content": f"Set up the deploy with:\n{text}\nand rerun it"}}) + "\n"
        + json.dumps({"type": "assistant", "message": {"role": "assistant", "content": [
            {"type": "text", "text": f"Done:\n{text}\nis in place."}]}}) + "\n",
        encoding="utf-8")
    done = hook.run("stop", {"session_id": "s-1", "transcript_path": str(transcript), "cwd": "/home/dev/billing"})
    assert (done.returncode, done.stderr) == (0, b"")
    [record] = json.loads(memory_file.read_text(encoding="utf-8"))
    return record


def assert_never_stored(tmp_path, text, hidden):
    record = stored_record(tmp_path, text)
    stored = json.dumps(record, ensure_ascii=False).lower()
    for part in hidden:
        assert part.lower() not in stored, (part, record)
    assert "<REDACTED>" in record["summary"] and record["summary"].startswith(
        "Claude Code session in billing: Set up the deploy with"), record


CLASSES = {"token": TOKENS, "encoding": ENCODINGS, "key material": KEY_FORMS, "command line": COMMANDS, "configuration": CONFIGURATION,
           "named block": NAMED_BLOCKS, "URL": URLS,
           "private key": PRIVATE_KEYS, "password hash": PASSWORD_HASHES, "prose": PROSE, "regression": REGRESSION,
           "key material of any list": KEY_MATERIAL_ANY_LIST, "labelled shapes": LABELLED_SHAPES,
           "near ordinary": NEAR_ORDINARY}


@pytest.mark.parametrize("text, hidden", [
    pytest.param(*p.values, id=f"{name}: {p.id}") for name, table in CLASSES.items() for p in table])
def test_credentials_are_never_stored(tmp_path, text, hidden):
    assert_never_stored(tmp_path, text, hidden)


def punctuated():
    """A value with "=", "." and other punctuation inside, as generated
    passwords and keys have: pieces of letters and digits."""
    rng = OWN_RNG
    pieces = []
    while len(pieces) < rng.randrange(2, 4) or not any(c.isdigit() for c in "".join(pieces)):
        pieces.append("".join(rng.choice(ALNUM) for _ in range(rng.randrange(3, 7))))
    marks = [rng.choice("=.")] + [rng.choice("=.,:!?+%^") for _ in pieces[2:]]
    return pieces[0] + "".join(mark + piece for mark, piece in zip(marks, pieces[1:]))


# Options of command-line tools that take a password or key; each takes the
# whole value, punctuation and all, inside a fenced block as outside one.
PUNCTUATED_COMMANDS = [
    "cmdkey /add:srv01 /user:deploy /pass:{p}",
    "xfreerdp /u:deploy /p:{p} /v:10.0.0.5",
    "xfreerdp /u:deploy /p:'{p}' /v:10.0.0.5",
    "lftp -u deploy,'{p}' sftp://files.example.com",
    "openssl enc -d -aes-256-cbc -pass pass:{p} -in s.enc",
    "openssl pkcs12 -export -passout 'pass:{p}' -out a.p12",
    "openssl rsa -in k.pem -passin pass:{p}",
    "tool --password={p} --verbose",
    "app --db-password {p} run",
    "deploy --api-key={p}",
    "mysql -u root -p'{p}' billing",
    'mariadb -u root -p"{p}" billing',
    "mysqldump --user=root --password={p} db",
    "sshpass -p {p} ssh deploy@host",
    "redis-cli -h cache -a '{p}' ping",
    "curl -u admin:{p} https://api.example.com/x",
    "smbclient //srv/share -U admin%{p}",
    "ldapsearch -x -D cn=admin -w {p}",
    "keytool -list -storepass {p}",
    "java -Djavax.net.ssl.keyStorePassword={p} -jar app.jar",
    "docker run -e DB_PASSWORD={p} app",
    "kubectl create secret generic db --from-literal=password={p}",
    "7z x -p{p} archive.7z",
    "echo '{p}' | sudo -S apt-get update",
    "net user deploy {p} /add",
    "schtasks /create /tn nightly /tr run.cmd /ru deploy /rp {p}",
    # Any tool's /p: or /pass: option, as Windows tools write them.
    "mstsc /v:srv /u:admin /p:{p}",
    "runas /user:admin /pass:{p} cmd",
]


@pytest.mark.parametrize("fenced", [False, True], ids=["outside a fence", "inside a fence"])
def test_punctuated_values_given_to_commands_are_never_stored(tmp_path, fenced):
    rows = [(template, punctuated()) for template in PUNCTUATED_COMMANDS]
    text = "\n".join(template.format(p=value) for template, value in rows)
    record = stored_record(tmp_path, f"```sh\n{text}\n```" if fenced else text)
    stored = json.dumps(record, ensure_ascii=False)
    assert [value for _, value in rows if value in stored] == [], record
    # The commands themselves stay, up to the option that takes the value.
    assert all(template[:template.rindex(" ", 0, template.index("{"))] in record["summary"] for template, _ in rows), \
        record["summary"]


STORE_RNG = random.Random(49)


def shaped_values():
    """One value of each shape a secret has: letters with digits, marks
    inside (= . : / @ & %), small letters only, long, short."""
    rng = STORE_RNG

    def letters(alphabet, size):
        return "".join(rng.choice(alphabet) for _ in range(size))
    return [letters(ALNUM, 8) + rng.choice(string.digits) + letters(ALNUM, 5),
            letters(ALNUM, 4) + "".join(rng.choice("=.:/@&%") + letters(ALNUM, 4) for _ in range(3)),
            letters(string.ascii_lowercase, rng.randrange(8, 14)),
            letters(ALNUM, 64),
            letters(ALNUM, 5) + rng.choice(string.digits)]


# Commands that set the value a secret store or a CI keeps, and commands
# fed a password on their input; the whole value goes, quoted or not.
SECRET_STORE_COMMANDS = [
    "aws ssm put-parameter --name /prod/db_password --value {p} --type SecureString",
    "aws ssm put-parameter --name /prod/app/signing --type SecureString --value={p}",
    "aws secretsmanager create-secret --name prod/db --secret-string {p}",
    "aws secretsmanager put-secret-value --secret-id prod/db --secret-string '{p}'",
    "gh secret set DEPLOY_HOOK --body {p}",
    "gh secret set NPM_AUTH -b'{p}' --repo org/app",
    "az keyvault secret set --vault-name ops-kv --name db-conn --value {p}",
    "kubectl create secret generic app --from-literal=signing={p}",
    "vault kv put secret/app password={p}",
    "heroku config:set DB_PASSWORD={p} -a billing",
    "docker login -u ci -p {p} registry.example.com",
    "rar a -hp{p} backup.rar docs",
    "winrs -r:web-01 -u:deploy -p:{p} ipconfig",
    "iwconfig wlan0 key s:{p}",
    "iwconfig wlan0 enc [2] {p}",
    "podman login --password-stdin -u ci quay.io <<< '{p}'",
    "docker login -u ci --password-stdin registry.example.com <<< {p}",
    "gcloud secrets versions add db --data-file=- <<< \"{p}\"",
    "docker login -u ci --password-stdin registry.example.com <<EOF\n{p}\nEOF",
    "cat <<'EOF' | podman login -u ci --password-stdin quay.io\n{p}\nEOF",
    "echo -n '{p}' | gcloud secrets create db-pass --data-file=-",
    "gcloud secrets versions add api-key --data-file=<(echo -n {p})",
]


@pytest.mark.parametrize("fenced", [False, True], ids=["outside a fence", "inside a fence"])
def test_values_set_in_secret_stores_are_never_stored(tmp_path, fenced):
    rows = [(template, value) for template in SECRET_STORE_COMMANDS for value in shaped_values()]
    text = "\n".join(template.format(p=value) for template, value in rows)
    record = stored_record(tmp_path, f"```sh\n{text}\n```" if fenced else text)
    stored = json.dumps(record, ensure_ascii=False)
    assert [(template, value) for template, value in rows if value in stored] == [], record


# A label and its punctuated value, in any syntax and before any words.
PUNCTUATED_LABELS = ["password", "Passwort", "DB_PASSWORD", "passwd", "client_secret", "api_key", "token", "pwd"]


def test_punctuated_labelled_values_are_never_stored(tmp_path):
    rows = [(label, sep, punctuated(), tail) for label in PUNCTUATED_LABELS for sep in [": ", "=", " = ", " := ", " => "]
            for tail in ["", " and the login fails", ", rotate it"]]
    text = "\n".join(f"{OWN_RNG.choice(['', '- ', 'I set '])}{label}{sep}{value}{tail}"
                     for label, sep, value, tail in rows)
    record = stored_record(tmp_path, text)
    stored = json.dumps(record, ensure_ascii=False)
    assert [value for _, _, value, _ in rows if value in stored] == [], record


# A label and its value inside a sentence: the value is judged by its own
# shape, whatever word follows it.
SENTENCE_LABELS = ["password", "Password", "passwd", "DB_PASSWORD", "passphrase", "secret", "client_secret",
                   "api_key", "apikey", "API_TOKEN", "access_token", "token", "pwd", "psk", "SMTP_PASS"]
FOLLOWING_WORDS = ["and", "or", "in", "is", "for", "if", "not", "to", "with", "as", "then", "still", "but", "on",
                   "so", "when", "because", "after", "from", "else"]
SEPARATORS = ["=", ": ", " = "]
OPENINGS = ["I set ", "Tried ", "so ", "- the staging ", "(", ""]


def sentence_value(rng):
    """A value of any make: letters and digits, any punctuation, digits alone,
    small letters and digits, random small letters. Random small letters
    can read as a word (wixitsoe), and a word after a label is prose, not a
    value: those values are drawn long (13 letters and more), where the
    letters of no language's word fall at random."""
    def draw(alphabet, size):
        return "".join(rng.choice(alphabet) for _ in range(size))

    def mixed(alphabet, size):
        while True:
            value = draw(alphabet, size)
            if any(c.isdigit() for c in value) and any(c.isalpha() for c in value):
                return value

    kind = rng.randrange(5)
    if kind == 4:
        return draw(string.ascii_lowercase, rng.randrange(13, 17))
    if kind == 0:
        return mixed(ALNUM, rng.randrange(8, 20))
    if kind == 1:
        return mixed(ALNUM, 4) + draw(ALNUM + "!#%^*-_@$&", rng.randrange(6, 14))
    if kind == 2:
        return draw(string.digits, rng.randrange(6, 12))
    return mixed(string.ascii_lowercase + string.digits, rng.randrange(8, 16))


@pytest.mark.parametrize("label", SENTENCE_LABELS)
def test_labelled_values_in_sentences_are_never_stored(tmp_path, label):
    # Its own generator: the values do not hang on what other tests drew.
    rng = random.Random(f"sentence {label}")
    rows = [(rng.choice(OPENINGS), sep, sentence_value(rng), word)
            for word in FOLLOWING_WORDS for sep in SEPARATORS]
    text = "\n".join(f"{opening}{label}{sep}{value} {word} the login still fails" for opening, sep, value, word in rows)
    record = stored_record(tmp_path, text)
    stored = json.dumps(record, ensure_ascii=False)
    kept = [value for _, _, value, _ in rows if value in stored]
    assert not kept, (kept, record)
    # The words after the value stay.
    assert record["summary"].count("the login still fails") >= sum(1 for o, *_ in rows if o), record["summary"]


# A key, a token or a secret said to be a value in a sentence, by a copula
# or an arrow: the value goes, the sentence around it stays.
SAID_LABELS = ["api_key", "token", "secret", "access_key", "client_secret", "auth token", "API key", "bearer token"]
SAID_JOINERS = ["is", "was", "->", "was set to", "are"]
SAID_AFTER = ["and it works", "but expired", "for staging", "in prod", "so use it", "if needed", "then retry"]


def said_value():
    """A key of any make: letters and digits, any punctuation, digits alone,
    small letters and digits, a word and a number."""
    return RNG.choice([
        lambda: rand(ALNUM, RNG.randrange(8, 20)),
        lambda: rand(ALNUM, 4) + "".join(RNG.choice(ALNUM + "!#%^*-_@$&") for _ in range(RNG.randrange(4, 12))),
        lambda: digits(RNG.randrange(6, 12)),
        lambda: rand(string.ascii_lowercase + string.digits, RNG.randrange(6, 16)),
        lambda: RNG.choice(["hunter", "sunset", "dragon", "Summer"]) + digits(RNG.randrange(3, 6)),
    ])()


@pytest.mark.parametrize("label", SAID_LABELS)
def test_keys_said_in_sentences_are_never_stored(tmp_path, label):
    rows = [(joiner, said_value(), after) for joiner in SAID_JOINERS for after in SAID_AFTER]
    text = "\n".join(f"The {label} {joiner} {value} {after}" for joiner, value, after in rows)
    record = stored_record(tmp_path, text)
    stored = json.dumps(record, ensure_ascii=False)
    assert [value for _, value, _ in rows if value in stored] == [], record
    assert all(f"The {label} {joiner} <REDACTED> {after}" in record["summary"] for joiner, _, after in rows), record


def host():
    return "".join(RNG.choice(string.ascii_lowercase) for _ in range(RNG.randrange(4, 9)))


def port():
    return str(RNG.randrange(1024, 65535))


def version():
    return ".".join(str(RNG.randrange(0, 30)) for _ in range(3))


# Ordinary text that names credentials keeps every word: a label left
# empty, directives that pass requests on to an address, prose and change
# logs whose words follow a label, test reports, HTML attributes.
# "PASS:" before a password in any frame, which a test's report is not.
PASS_FRAMES = ["PASS: {p}", "PASS: use {p} for admin", "PASS: it is {p}", "PASS: {p} (rotated)",
               "PASS: set to {p} for prod", "PASS: try {p}", "PASS: the new one is {p}."]


def test_passwords_after_pass_are_never_stored(tmp_path):
    rng = random.Random("pass frames")
    rows = [(frame, value) for frame in PASS_FRAMES for value in [
        "".join(rng.choice(ALNUM) for _ in range(12)) + str(rng.randrange(10)),
        "".join(rng.choice(ALNUM) for _ in range(5)) + rng.choice("!#%^*-_@$&") + str(rng.randrange(10**4, 10**5)),
        str(rng.randrange(10**5, 10**9)),
        rng.choice(["hunter", "Summer", "dragon"]) + str(rng.randrange(1000, 9999)) + rng.choice("!#?"),
    ]]
    record = stored_record(tmp_path, "\n".join(frame.format(p=value) for frame, value in rows))
    stored = json.dumps(record, ensure_ascii=False)
    assert [value for _, value in rows if value in stored] == [], record


ORDINARY = [
    "SMTP_PASSWORD= is left empty on purpose, set it later",
    "the option --passphrase= can be empty",
    f"proxy_pass http://127.0.0.1:{port()};",
    "    fastcgi_pass unix:/run/php/php8.2-fpm.sock;",
    "uwsgi_pass unix:///tmp/uwsgi.sock;",
    "DB_PASSWORD=  # set in CI, and API_KEY= (empty for now)",
    f"uwsgi_pass {host()}:{port()};",
    f"grpc_pass grpc://{host()}.internal:{port()};",
    f"location /api/ {{ proxy_pass http://{host()}_servers; }}",
    "PASS: test_login_rejects_a_wrong_password",
    "PASS: tests/unit/test_auth.py::TestLogin::test_bad_password[param-1]",
    "--- PASS: TestHandler/empty_body (0.01s)",
    "PASS: build 1.2.3 (12 ms)",
    "PASS: gnulib-tests/test-strtol",
    "PASS: test-suite.log",
    # Digests named by their algorithm and a git log's commit line.
    "commit 3f786850e387550fdab836ed7e6dc881de23001b",
    "Digest: sha256:6c3c624b58dbbcd3c0dd82b4c53f04194d1247c6eebdaab7c610cf7d66709b3b",
    "docker pull nginx@sha256:0d17b565c37bcbd895e9d92315a05c1c3c9a29f762b011a10c54a66cd53c9b31",
    "pwd: Jim Meyering",
    "pass: each item to the parser and pwd = os.getcwd() then",
    "ext master secret: extension is marked as mandatory",
    "* pam_unix_passwd: got rid of an annoying warning",
    "    - KEYS: trusted: fix a memory leak",
    "            - password:     The password for the authentication.",
    "lsof: status error on /etc/security/passwd: Permission denied",
    '<a accesskey="n" href="next.html">Next</a>',
    "userid = passwd = acct = ''",
    "XGenericEventCookie *cookie = &ev;",
    "the --password option is deprecated, use --password-file",
    # Commands that ask for the password, or take none, and names of seeds
    # with no seed after them.
    "mysql -u root -p billing",
    "redis-cli -a",
    "curl -u admin https://api.example.com/x",
    "openssl passwd -6 -stdin < list.txt",
    "htpasswd -c /etc/nginx/.htpasswd admin",
    "AUTH required",
    "ldapsearch -x -b dc=ex -s sub uid=bob",
    "the requirepass setting is off",
    "rclone copy src remote:dst",
    "the TOTP secret must be 16 characters long",
    "set the random seed to 1234567890 for reproducibility",
    # Code whose brackets pair up, and paths of words in both cases.
    "non_zero = NX.nonzero(NX.ravel(p))[0]",
    "assert_(path(tmpfile).startswith(str(tmp_path)))",
    "decimal_suffixes = '([tTsSiIlLvV]|ll|LL|([iIuU])(8|16|32|64))?'",
    "open /Users/JohnAppleseed/Library/Application/Support",
    "see src/components/UserProfile/EditDialog for it",
    # Public keys, ids and tables of numbers.
    "age -r age1" + "".join(RNG.choice("qpzry9x8gf2tvdw0s3jn54khce6mua7l") for _ in range(58)) + " -o backup.age",
    '{"kty":"EC","crv":"P-256","x":"' + rand(B64URL, 43) + '","y":"' + rand(B64URL, 43) + '"}',
    '{"kty":"RSA","e":"AQAB","n":"' + rand(B64URL, 342) + '","kid":"' + rand(B64URL, 43) + '"}',
    f"the app id is {uuid.UUID(int=RNG.getrandbits(128), version=4)} for the tenant",
    "sbox = " + str(list(range(0, 64))),
    "cat ~/.ssh/id_ed25519.pub and copy it",
    "A very long long long long long long long long long long long long long line",
    "the Base32 alphabet is ABCDEFGHIJKLMNOPQRSTUVWXYZ234567",
    "our hidden service is at ic6au7wa3f6naxjq.onion now",
    "Recovery codes were printed on 2024-03-15; 10 codes, each used once",
    "the pattern YHYH YHYH YHYH YHYH YHYH repeats",
    # Blocks named as credentials that hold no value, a count, or whose
    # block has ended before a value key.
    'variable "db_password" {\n  type      = string\n  sensitive = true\n}',
    'variable "max_tokens" { default = 4096 }',
    "password:\n  type: string\n  minLength: 8\nretries:\n  value: 3",
    'variable "api_token" { default = null }\nvariable "region" { default = "eu-west-1" }',
    "[db_password]\nvalue = ${DB_PASSWORD}\n[pool]\nvalue = 20",
    'variable "db_password" {\n  default = <<EOT\n${var.fallback}\nEOT\n}',
    # Secret stores read, listed or given a file, and tools given no secret.
    "gh secret list --repo org/app",
    "aws ssm get-parameter --name /prod/db_password --with-decryption",
    "aws secretsmanager get-secret-value --secret-id prod/db --query SecretString",
    "az keyvault secret set --vault-name ops-kv --name db-conn --file conn.txt",
    "aws ssm put-parameter --name /prod/db --value file://db.txt --type SecureString",
    "gh secret set DEPLOY_HOOK < hook.txt",
    "gh variable set REGION --body eu-west-1",
    "helm upgrade app ./chart --set image.tag=v2 --values prod.yaml",
    "iwconfig wlan0 key off",
    "rar a -hp backup.rar docs",
    "cat <<EOF > notes.txt\nthe password rotates monthly\nEOF",
    "docker login -u ci --password-stdin registry.example.com <<< \"$CI_TOKEN\"",
    "set $api_key $http_x_api_key;\nset $password \"\";\nset $limit 10;",
    "count: !!int 5\napi_token: !!str ${API_TOKEN} comes from CI",
]


@pytest.mark.parametrize("text", ORDINARY)
def test_ordinary_text_is_stored_whole(tmp_path, text):
    record = stored_record(tmp_path, text)
    assert text in record["summary"] and text in record["key_points"][0], record


# Code and configuration that name a credential without holding one, for
# names of every casing: type declarations in typed languages, shell
# variables read and passed on, and placeholders followed by words.
CREDENTIAL_NAMES = ["password", "api_key", "apiKey", "client_secret", "accessToken", "DB_PASSWORD", "passphrase", "pwd"]
NAMING_LINES = {
    "type declaration": [
        "{n}: str", "{n}: Optional[str] = None", "    {n}: SecretStr = Field(..., min_length=8)", "{n}: str | None = None",
        "{n}: Option<String>,", "    pub {n}: &'a str,", "{n}: [u8; 32],", "{n}?: string;", "readonly {n}: string;",
        "{n}: string | null;", "{N} string `json:\"{n}\"`", "private String {n};", "public string {N} {{ get; set; }}",
        "var {n}: String", "val {n}: String?", "let {n}: String", "std::string {n};", "{n}: String!", "string {n} = 1;",
        "{n} VARCHAR(255) NOT NULL,", "{n} :: Text", "  {n} : string option;", "{n}: []const u8,", "{n}: cstring",
        "  {n}: String @map(\"{n}\")", "type Creds = {{ {n}: string }}", "{n}: z.infer<typeof schema>,",
        "The field `{n}: SecretStr` is new.", "const {n} = process.env.{V}!;", "user!.{n}!.trim()",
        "    private val {n}: String by lazy {{ System.getenv(\"{V}\") }}", "  def check(%User{{{n}: {n}}}, input)",
        "my ${n} = $ENV{{{V}}} // die \"no {n}\";", "  {n}: z.string().min(8, '{N} must be at least 8 characters'),",
        '\treturn fmt.Errorf("invalid {n}: %w (%v)", err, id)',
    ],
    "shell variable": [
        "read -rs {V}", "read -rsp 'Password: ' {V}", "export {V}", "unset {V}", 'do_login "$USER" "${V}"',
        'mysql -u root --password "${V}" db', "mysql -p${V} db", 'sshpass -p "${V}" ssh deploy@web-01',
        'echo "${V}" | docker login --password-stdin', "{V}=`cat /run/secrets/db`", "$env:{V} = $DbPass",
        "openssl enc -d -aes-256-cbc -pass env:{V} -in s.enc", 'openssl rsa -passin pass:"${V}" -in k.pem',
        'echo "${V}" | openssl enc -pass stdin', '[ -z "${V}" ] && exit 1',
        "docker build --secret id={n},src=$HOME/.config/{n}.txt -t app .", "printf '[client]\\n{n}=%s\\n' \"${V}\"",
    ],
    "placeholder and words": [
        "{n}: ${{{V}}} # set by the deploy job", "{n}: {{{{ .Values.db.{n} }}}} comes from the chart",
        "{n}: <your-{n}> goes here", "{n}: <insert {n} here> before the first run", "{n}: ${{{V}}}. Replace it before running.",
        "{n}=${{{V}}}, taken from the environment", "{n}: %{V}% (set by the installer)", "{n}: *** (hidden)",
        '{n}: "((db-{n}))" from the vault', "  {n}: $${V} for compose", "{n}=changeme", "{n}: ~",
        "{V}=sk-xxxxxxxxxxxxxxxxxxxx", "{V}=sk_test_...", "'{n}' => 'required|string|min:8|confirmed',",
        "const {n} = process.env.{V} || '';", "{n} = os.environ.get('{V}') or '<{n}>'",
    ],
}


ORDINARY_LINES = {kind: [shape.format(n=name, N=name[0].upper() + name[1:], V=name.upper())
                         for shape in shapes for name in CREDENTIAL_NAMES] for kind, shapes in NAMING_LINES.items()}
# Who a prompt or an error names, an exception named with its module, and
# cookies that keep settings.
ORDINARY_LINES["user at a host"] = [
    f"{user}@{host}: {message}" for user, host in [("deploy", "web-01"), ("ec2-user", "10.0.4.17"), ("git", "gitlab.example.org"),
                                                   ("svc_backup", "db.internal")]
    for message in ["Permission denied (publickey,password).", "password authentication failed", "Password:",
                    "sudo: a password is required", "Permission denied, please try again."]] + [
    "deploy@web-01's password: ", "Warning: the password for root@db1: expires in 3 days",
    "(venv) alice@laptop ~/work/billing % pytest -k password -q", "[ec2-user@ip-172-31-22-8 ~]$ sudo -v",
    "pi@raspberrypi:~ $ passwd\nChanging password for pi.\nCurrent password:"]
ORDINARY_LINES["exception"] = [
    f"{name}: {message}" for name in ["django.contrib.auth.hashers.InvalidPassword", "java.lang.IllegalArgumentException",
                                      "psycopg2.OperationalError", "jwt.exceptions.InvalidToken", "Auth::BadToken",
                                      "System.Security.Authentication.InvalidCredentials",
                                      "ldap3.core.exceptions.LDAPInvalidCredentialsResult"]
    for message in ["password must not be empty", "the token has expired", "Password does not match", "secret: must be 32 bytes",
                    "Password: too common", "password: invalid credentials"]]
ORDINARY_LINES["cookie"] = [
    "Cookie: theme=dark; lang=en", "Set-Cookie: consent=yes; Path=/; Max-Age=31536000", "cookie: sidebar=collapsed",
    "Set-Cookie: tz=Europe%2FBerlin; SameSite=Lax", "Cookie: ab_test=variant_b; font_size=14; region=us-east-1",
    "curl -H 'Cookie: locale=pt-BR; remember_me=false' https://example.com", "Set-Cookie: accepted_terms=2024-05-01; Secure",
    "Cookie: _ga=GA1.2.{}.{}; _gid=GA1.2.{}.{}".format(*(RNG.randrange(10**9, 2 * 10**9) for _ in range(4))),
    "Cookie: OptanonAlertBoxClosed=2024-05-14T10:02:11.482Z; lang=en"]
# Public keys in their formats, digests and ids of content, names of
# resources: random as they are, no secret.
PUBLIC_RNG = random.Random(53)


def public_b64(size):
    return base64.b64encode(PUBLIC_RNG.randbytes(size)).decode()


def public_hex(size):
    return PUBLIC_RNG.randbytes(size).hex()


def bech32(size):
    return "".join(PUBLIC_RNG.choice("qpzry9x8gf2tvdw0s3jn54khce6mua7l") for _ in range(size))


ORDINARY_LINES["public key"] = [
    f"[Peer]\nPublicKey = {public_b64(32)}\nAllowedIPs = 10.8.0.2/32", f"public_key: {public_b64(32)}",
    f'"publicKey": "{public_b64(32)}"', f"# public key: age1{bech32(58)}", f"my nostr key: npub1{bech32(58)}",
    f"send it to bc1q{bech32(38)}", f"256 SHA256:{public_b64(32).rstrip('=')} deploy@ci (ED25519)",
    f"ED25519 key fingerprint is SHA256:{public_b64(32).rstrip('=')}.",
    f"untrusted comment: minisign public key {public_hex(8).upper()}\nRW{public_b64(40)}",
    f"pub   ed25519 2024-01-10 [SC]\n      {public_hex(20).upper()}\nuid           [ultimate] Jane Doe <jane@example.com>",
    "---- BEGIN SSH2 PUBLIC KEY ----\nComment: \"256-bit ED25519\"\n"
    + base64.b64encode(b"\0\0\0\x0bssh-ed25519\0\0\0\x20" + PUBLIC_RNG.randbytes(32)).decode() + "\n---- END SSH2 PUBLIC KEY ----",
    f"Public key (hex): 04{public_hex(64)}", f"Your API key: \u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022{public_hex(2)}",
    # A public member whose Base64 happens to hold what opens a token.
    '{"kty":"RSA","e":"AQAB","n":"' + public_b64(60).replace("+", "-").replace("/", "_").rstrip("=") + "eyJ"
    + public_b64(60).replace("+", "-").replace("/", "_").rstrip("=") + '"}',
]
ORDINARY_LINES["content digest"] = [
    f"git checkout {public_hex(20)}", f"{public_hex(32)}  node-v20.11.1-linux-x64.tar.xz",
    f"SHA256 (app-2.4.1.dmg) = {public_hex(32)}", f'checksum = "{public_hex(32)}"', f'ETag: "{public_hex(16)}"',
    f"Revision: {public_hex(20)}", f"Build ID: {public_hex(20)}  (readelf -n)", f"container id {public_hex(32)}",
    f"trace_id={public_hex(16)} span_id={public_hex(8)}", f"golang.org/x/crypto v0.17.0 h1:{public_b64(32)}",
    f'"integrity": "sha512-{public_b64(64)}",', f"md5sum: {public_hex(16)}  backup.tar.gz",
    f'"integrity": "sha1-{public_b64(20)}",', f"$ git rev-parse HEAD\n{public_hex(20)}",
]
ORDINARY_LINES["resource name"] = [
    f"arn:aws:secretsmanager:eu-west-1:{PUBLIC_RNG.randrange(10**11, 10**12)}:secret:prod/db-{public_b64(6)[:6]}",
    f"projects/my-project-{PUBLIC_RNG.randrange(10**5, 10**6)}/secrets/db-password/versions/latest",
    "https://example.com/reset-password?lang=en&utm_source=email",
]


@pytest.mark.parametrize("kind", ORDINARY_LINES)
def test_ordinary_lines_are_stored_whole(tmp_path, kind):
    lines = ORDINARY_LINES[kind]
    record = stored_record(tmp_path, "\n".join(lines))
    assert [line for line in lines if line not in record["summary"]] == [], record["summary"]


# A URL's password ends at the "@" before its host: the host, the path and a
# later "@" (a version pin, a scoped package) stay.
@pytest.mark.parametrize("template", [
    "pip install git+https://ci:{p}@git.{h}.io/libs/utils.git@v{v}",
    "npm i https://deploy:{p}@registry.{h}.io/@scope/pkg@{v}",
    "redis://default:{p}@{q}@cache.{h}.internal:6379/0",
    "pip install git+https://ci:{p}@git.{h}.io/libs/utils.git@main#egg=utils",
])
def test_url_password_ends_at_its_host(tmp_path, template):
    values = dict(p=pw(), q=rand(ALNUM, 6), h=host(), v=version())
    text = template.format(**values)
    record = stored_record(tmp_path, text)
    stored = json.dumps(record, ensure_ascii=False)
    assert values["p"] not in stored and values["q"] not in stored, record
    assert text[text.index("@", text.index(values["q"] if "{q}" in template else values["p"])):] in record["summary"], record


# A credential's name may end in a version, environment or role after its
# credential word (ADMIN_PASS_OLD, apiKeyPrimary, db-password-prod-v2): it is
# still that credential's label, in every casing and joiner.
QUALIFIED_RNG = random.Random(50)
QUALIFIED_OWNERS = [[], ["db"], ["admin"], ["smtp"], ["signing"], ["api"]]
QUALIFIED_WORDS = [["password"], ["pass"], ["passwd"], ["secret"], ["token"], ["api", "key"], ["passphrase"]]
QUALIFIERS = ["old", "new", "prev", "previous", "current", "next", "prod", "production", "staging", "stage", "dev",
              "development", "test", "qa", "uat", "local", "remote", "primary", "secondary", "backup", "main", "alt",
              "tmp", "temp", "2", "01", "v2", "V10"]


def qualified_name(rng):
    words = rng.choice(QUALIFIED_OWNERS) + rng.choice(QUALIFIED_WORDS) + rng.sample(QUALIFIERS, rng.choice([1, 2]))
    style = rng.choice(["UPPER_", "lower_", "lower-", "lower.", "camel"])
    if style == "camel":
        return words[0].lower() + "".join(w[:1].upper() + w[1:].lower() for w in words[1:])
    joined = style[-1].join(words)
    return joined.upper() if style.startswith("UPPER") else joined.lower()


def qualified_value(rng):
    return rng.choice([pw, lambda: rand(ALNUM, 16), lambda: rand(HEX, 32), lambda: rand(B64URL, 24)])()


def test_qualified_credential_names_are_labels(tmp_path):
    rows = [(qualified_name(QUALIFIED_RNG), QUALIFIED_RNG.choice(["=", ": ", " = "]), qualified_value(QUALIFIED_RNG))
            for _ in range(150)]
    record = stored_record(tmp_path, "\n".join(f"{name}{sep}{value}" for name, sep, value in rows))
    stored = json.dumps(record, ensure_ascii=False)
    assert [(name, value) for name, _, value in rows if value in stored] == [], record


# Settings about credentials, named with the credential word first and what
# is set after it: their values are settings and stay.
CREDENTIAL_SETTINGS = [
    "PASSWORD_MIN_LENGTH=12", "PASSWORD_RESET_TIMEOUT=3600", "TOKEN_EXPIRY=3600", "TOKEN_URL=https://auth.example.com/oauth/token",
    "SECRET_KEY_FILE=/etc/app/secret.key", "PASSWORD_POLICY=strict", "password_hash_algorithm: argon2", "TOKEN_TTL=60",
    "PASSWORD_FILE=/run/secrets/db_password", "TOKEN_ENDPOINT=https://login.example.com/token", "password_max_age_days: 90",
    "API_KEY_HEADER=X-Api-Key", "TOKEN_ISSUER=https://issuer.example.com", "SECRET_ROTATION_DAYS=30",
    "passwordMinLength: 12", "token-lifetime: 15m", "MAX_TOKENS_PROD=4096", "PASSWORD_MIN_LENGTH_PROD=12",
    "TOKEN_TTL_V2=60", "DB_HOST_PROD=db.internal", "release_v2: 2024-05-01", "TOKEN_AUDIENCE_STAGING=billing-api",
    '{"key1": "value1", "key2": "value2"}', "PASSWORD_TEST_MODE=enabled", "token_v2_enabled: true", "SECRET_STORE_PROD=vault",
]


def test_credential_settings_are_stored_whole(tmp_path):
    record = stored_record(tmp_path, "\n".join(CREDENTIAL_SETTINGS))
    assert [line for line in CREDENTIAL_SETTINGS if line not in record["summary"]] == [], record["summary"]


# A credential's value followed on its line by a fallback literal, a comment,
# a call, a semicolon or nothing: the value goes whatever follows it. After
# a lookup, the fallback literal is the credential and goes.
FALLBACK_FORMS = [
    "SECRET_KEY={v}", "export API_TOKEN={v}", "password: {v}", "  db_password = {v}", "client_secret={v}",
    "token: {v}", "apiKey = {v}", "const authToken = {v}", "$db_pass = {v}", "conn.Password := {v}",
    "self.api_key = {v}", "set PGPASSWORD={v}", "ACCESS_KEY = {v}", "the deploy password is {v}", "--password={v}",
    "PRIVATE_TOKEN: {v}", "auth_secret={v}", "Passwort = {v}",
]
FALLBACK_TRAILS = [' or "{w}"', " || '{w}'", ' ?? "{w}"', " or `{w}`", "  # rotated monthly", " // see vault",
                   " && make deploy", "; echo ok", ";", ""]
LOOKUP_FORMS = ["SECRET_KEY = os.environ.get('SECRET_KEY'){t}", "const apiToken = process.env.API_TOKEN{t};",
                "db_password = ENV.fetch(\"DB_PASSWORD\", nil){t}", "$dbPass = getenv('DB_PASS'){t};",
                "  clientSecret: config.get(\"oauth.secret\"){t},"]


def fallback_value(rng):
    return rng.choice([lambda: rand(ALNUM, rng.randrange(14, 30), rng),
                       lambda: rand(ALNUM, 9, rng) + rng.choice("!#%^*-_") + rand(ALNUM, 5, rng)])()


def fallback_cases(rng):
    """(line, what must be hidden) for every form and trail, after a value and after a lookup."""
    cases = []
    for form in FALLBACK_FORMS:
        for trail in FALLBACK_TRAILS:
            value = fallback_value(rng)
            cases.append((form.format(v=value) + trail.format(w=fallback_value(rng)), value))
    for form in LOOKUP_FORMS:
        for trail in FALLBACK_TRAILS[:4]:
            literal = fallback_value(rng)
            cases.append((form.format(t=trail.format(w=literal)), literal))
    return cases


def kept_parts(cases, stored):
    return [(line, hidden) for line, hidden in cases if hidden in stored]


def test_values_before_a_fallback_literal_are_redacted():
    cases = fallback_cases(random.Random(51))
    assert kept_parts(cases, "\n".join(redact_secrets(line) for line, _ in cases)) == []


def test_values_before_a_fallback_literal_are_never_stored(tmp_path):
    cases = sampled(fallback_cases(random.Random(51)), 40, seed=51)
    record = stored_record(tmp_path, "\n".join(line for line, _ in cases))
    assert kept_parts(cases, json.dumps(record, ensure_ascii=False)) == [], record


# The newest shapes a secret was stored in: values that end in a prompt's
# mark, tools called by their path, passphrases in two words, driver
# connection strings and users holding "@", wireless keys, PUKs and PINs, an
# INSERT's password column, Basic credentials encoded in code, a password a
# command printed on the next line, answers to a prompt, dotted leaders and
# package managers' registry credentials.
NEWEST_RNG = random.Random(53)
WORDS = ["lemonade", "sunflower", "harbour", "tiger", "maple", "orbit", "falcon", "cobalt"]


def newest(alphabet=ALNUM):
    return rand(alphabet, NEWEST_RNG.randrange(10, 18), NEWEST_RNG)


def word_number():
    return NEWEST_RNG.choice(WORDS) + str(NEWEST_RNG.randrange(10, 9999))


def pin(size):
    return "".join(NEWEST_RNG.choice(string.digits) for _ in range(size))


NEWEST_SHAPES = [
    ('{{"db_password": "{p}?"}}', dict(p=newest())),
    ("api_token: '{p}:'", dict(p=newest())),
    ("ALTER ROLE billing WITH PASSWORD '{p}?';", dict(p=newest())),
    ("Dec 16 04:01:02 db1 sudo:  ops : TTY=pts/1 ; PWD=/root ; USER=root ; COMMAND=/usr/bin/mysqldump -uroot -p{p} shop",
     dict(p=newest())),
    ("./mariadb -u admin -p{p} prod", dict(p=newest())),
    ('"C:\\Program Files\\MariaDB 11.4\\bin\\mysql.exe" -u root -p{p}', dict(p=newest())),
    ("/usr/bin/sshpass -p '{p}' ssh deploy@10.0.0.7", dict(p=newest())),
    ("/usr/local/bin/valkey-cli -h cache -a {p} ping", dict(p=newest())),
    ("[DEFAULT]\nuser=ocid1.user.oc1..aaaa\nkey_file=~/.oci/oci_api_key.pem\npass_phrase={p}", dict(p=word_number())),
    ("passPhrase = {p}", dict(p=newest())),
    ('db, err := sql.Open("mysql", "app:{p}@tcp(db.internal:3306)/shop?parseTime=true")', dict(p=newest())),
    ("DSN=svc:{p}@unix(/var/run/mysqld/mysqld.sock)/app", dict(p=newest())),
    ("amqp://bot@team.example:{p}@{q}@mq.internal:5672/", dict(p=newest(), q=newest())),
    ("config wifi-iface 'guest'\n\toption encryption 'sae'\n\toption key '{p}'", dict(p=word_number())),
    ("    Key Content            : {p}", dict(p=word_number())),
    ("The PUK for the office SIM is {d}", dict(d=pin(8))),
    ("tablet unlock PIN: {d}", dict(d=pin(6))),
    ("SIM card PUK2: {d}", dict(d=pin(8))),
    ("INSERT INTO users (id, email, password) VALUES (1, 'ops@example.com', '{p}');", dict(p=newest())),
    ("insert into accounts(username, passwd, role) values ('svc', \"{p}\", 'admin'), ('bot', \"{q}\", 'read');",
     dict(p=word_number(), q=newest())),
    ("fetch(url, {{ headers: {{ Authorization: 'Basic ' + btoa('ci:{p}') }} }})", dict(p=newest())),
    ('token = base64.b64encode(b"deploy:{p}").decode()', dict(p=newest())),
    ('auth := base64.StdEncoding.EncodeToString([]byte("ops:{p}"))', dict(p=newest())),
    ("$ kubectl -n cd get secret cd-initial-admin-secret -o jsonpath=\"{{.data.password}}\" | base64 --decode\n{p}",
     dict(p=newest())),
    ("$ echo 'c2VjcmV0Cg==' | base64 -d\n{p}", dict(p=word_number())),
    ("if it prompts for the sudo password, enter {p}", dict(p=word_number())),
    ("when it asks for the vault password just type {p}", dict(p=newest())),
    ("password.........{p}", dict(p=newest())),
    ("Admin password: .......... {p}", dict(p=word_number())),
    ("composer config --global http-basic.repo.example.com deploy {p}", dict(p=newest())),
    ("poetry config http-basic.corp ci {p}", dict(p=newest())),
    ("bundle config set --global gems.example.com deploy:{p}", dict(p=newest())),
]
NEWEST = [(template.format(**values), list(values.values())) for template, values in NEWEST_SHAPES]


def test_newest_shapes_are_redacted():
    assert [(text, value) for text, hidden in NEWEST for value in hidden if value in redact_secrets(text)] == []


def test_newest_shapes_are_never_stored(tmp_path):
    record = stored_record(tmp_path, "\n\n".join(text for text, _ in NEWEST))
    stored = json.dumps(record, ensure_ascii=False)
    assert [(text, value) for text, hidden in NEWEST for value in hidden if value in stored] == [], record


# Lines beside the newest shapes that hold no secret and are stored whole.
ORDINARY_LINES["beside the newest shapes"] = [
    "Dec 16 04:01:02 db1 sudo: ops : TTY=pts/1 ; PWD=/root ; USER=root ; COMMAND=/usr/bin/systemctl restart mysql",
    'prompt("Enter the password for user1:")', "read -p 'API token? ' token", "Checking password... done",
    "Loading tokens.... ok", "Password ...... OK", "option ssid 'office'", "option encryption 'psk2'",
    "The Key Content field shows the key once you pass key=clear", "PUK is blocked after 10 wrong tries",
    'btoa("12:30")', "btoa(`${user}:${pass}`)", "INSERT INTO audit (id, action) VALUES (7, 'password_reset');",
    "insert into t (password) values (?)", "$ kubectl get pods\nweb-7d9f8b6c5d-x2k4p",
    "$ git log --oneline | grep secret\n3f78a1c", "composer config minimum-stability dev",
    "bundle config set --local path vendor/bundle", "ssh://git@github.com:22/org/repo.git",
    "https://user@host.example:8080/path@v1", "mail me at bob@example.com: thanks", "call f@tcp(x) to connect",
    "/usr/bin/ps -p 1234", "cat /etc/passwd: Permission denied", "For the password use a manager like Bitwarden",
    "Type your password and press Enter",
]


@pytest.mark.parametrize("text", ORDINARY_LINES["beside the newest shapes"])
def test_lines_beside_the_newest_shapes_are_kept(text):
    assert redact_secrets(text) == text


# Digests named as digests, public certificates and what a value is like:
# no secret, stored whole; the private key beside a certificate still goes.
def encoded_pem(kind, size):
    body = base64.b64encode(PUBLIC_RNG.randbytes(size)).decode()
    return base64.b64encode(f"-----BEGIN {kind}-----\n{body}\n-----END {kind}-----\n".encode()).decode()


ORDINARY_LINES["digests, certificates and a value's form"] = [
    f'  resolved "https://registry.yarnpkg.com/@babel/core/-/core-7.24.0.tgz#{public_hex(20)}"',
    f"  integrity sha512-{public_b64(64)}", f"\"left-pad\": \"https://codeload.example.com/x/left-pad.tar.gz#{public_hex(20)}\",",
    f"b3sum: {public_hex(32)}  app.tar", f"blake3: {public_hex(32)}", f"sha3-256: {public_hex(32)}",
    f"SHA3-512 (disk.iso) = {public_hex(64)}", f"BLAKE2b digest {public_hex(64)}",
    f"Cache restored from key: node-cache-Linux-x64-npm-{public_hex(20)}",
    f"cache-key: build-cache-{public_hex(16)}", f"restore_cache:\n  keys:\n    - v1-deps-{public_hex(20)}",
    f"  ca.crt: {encoded_pem('CERTIFICATE', 96)}", f"  tls.crt: {encoded_pem('CERTIFICATE', 120)}",
    f"  jwt-public.pem: {encoded_pem('PUBLIC KEY', 64)}",
    "The PIN is four digits long.", "The password is twelve characters long.",
    "Your passphrase is at least five words.", "The PIN is exactly six digits.", "The password is ten characters or more.",
]


@pytest.mark.parametrize("text", ORDINARY_LINES["digests, certificates and a value's form"])
def test_digests_certificates_and_forms_are_kept(text):
    assert redact_secrets(text) == text


def test_the_key_beside_a_certificate_goes():
    for kind in ["PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", "OPENSSH PRIVATE KEY"]:
        key = encoded_pem(kind, 64)
        text = f"data:\n  ca.crt: {encoded_pem('CERTIFICATE', 96)}\n  tls.key: {key}"
        assert key[:40] not in redact_secrets(text), kind
