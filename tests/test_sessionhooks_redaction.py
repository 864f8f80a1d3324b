"""redact_secrets of korvel.sessionhooks: where a credential's redaction
begins and ends, and the ordinary text and code it leaves alone."""

import base64
import random
import struct

import pytest
from grids import sampled

from korvel import sessionhooks as hooks

HEX32 = "0123456789abcdef" * 2
JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.sig_nature-x"
TOKEN = "Qz8XpLm4NvR2tY7wKd3JfB6hS1gA9cE5"


def public_key(kind, size):
    """An OpenSSH public key line: its blob opens with its own type's name."""
    blob = struct.pack(">I", len(kind)) + kind.encode() + struct.pack(">I", size) + random.Random(size).randbytes(size)
    return f"{kind} {base64.b64encode(blob).decode()}"


@pytest.mark.parametrize(
    "text, expected",
    [
        # Whole words of 32 or more lower-case hex digits, as ever.
        (f"key {HEX32} end", "key <REDACTED> end"),
        (f"key {HEX32[:31]} end", f"key {HEX32[:31]} end"),
        (f"key {HEX32[:31]}A end", f"key {HEX32[:31]}A end"),
        (f"x{HEX32}", f"x{HEX32}"),
        (f"bearer {JWT}.", "bearer <REDACTED>"),
        # A token goes whole, its prefix and tail with it; the sentence's full
        # stop stays.
        (f"use sk_live_{TOKEN}.", "use <REDACTED>."),
        ("use 9f06037f5e6661e3944e210b72f0aaab-us12 now", "use <REDACTED> now"),
        # Base64 cut by "/" after a dotted prefix, and a token's id before
        # ":", go with it; a path's parts are judged one by one.
        ("k mlk.vk7Xxa8w/FsBxcYH/4JY/xccTc1bFkvJaaocLwd7 x", "k <REDACTED> x"),
        ("(ci:r7k2p9x1qz:Hq8LmZ3vXw2TnB6yKd4RfJ1sGp5cWa9E)", "(<REDACTED>)"),
        ("https://h.example/v2/in/Hq8LmZ3vXw2TnB6yKd4RfJ1s/send", "https://h.example/v2/in/<REDACTED>/send"),
        (f"the id {TOKEN[:16]}x is short", f"the id {TOKEN[:16]}x is short"),
        # A key id of capitals whose letters happen to read, its digits
        # scattered one or two at a time.
        ("id AKIAKA4INAV4ATHB4G5E, ASIAF6LEPZOG7NIXEL2A", "id <REDACTED>, <REDACTED>"),
        # The label, its separator and the value; what follows stays.
        ("password=hunter2 next", "<REDACTED> next"),
        ("my_password = x", "<REDACTED>"),
        ("API_KEY=abc1; Api-Key: d3f; apikey:g8", "<REDACTED>; <REDACTED>; <REDACTED>"),
        ("TOKEN:abc SECRET= s3-cr3t", "TOKEN:abc <REDACTED>"),
        ("password alone", "password alone"),
        ("Proxy-Authorization: Basic dXNlcjpwYXNz", "<REDACTED>"),
        # A line that starts with the label gives it the rest of the line (INI,
        # YAML); inside a line the value is one word.
        ("password:   hunter two  # old", "<REDACTED>  # old"),
        ("set password: hunter2 then restart", "set <REDACTED> then restart"),
        # A YAML value on the next lines; a mapping there is no value.
        ("db:\n  password:   \n    Kx9mQ2vL7p\n  host: x", "db:\n  <REDACTED>\n  host: x"),
        ("db:\n  token:\n    name: x\n  host: y", "db:\n  token:\n    name: x\n  host: y"),
        # Only the URL's password, up to the last "@" before the host.
        ("postgres://app:p@ss/w=rd@db:5432/x", "postgres://app:<REDACTED>@db:5432/x"),
        ("http://host:8080/path?mail=a@b.example", "http://host:8080/path?mail=a@b.example"),
        # Only the value of a flag, and only of a flag that takes one.
        ("mysql -u root -pS3cret-9 db", "mysql -u root -p<REDACTED> db"),
        ("mysql -u root -p db", "mysql -u root -p db"),
        ("docker run -p 8080:80 nginx", "docker run -p 8080:80 nginx"),
        ("--password Fl4g-s3cret --verbose", "--password <REDACTED> --verbose"),
        ("--password --verbose", "--password --verbose"),
        # Of ${NAME:-default} only the default; of a tool's input only the
        # password; of mysqladmin's password only its argument.
        ("${DB_PASSWORD:-Kx9mQ2vL7p}", "${DB_PASSWORD:-<REDACTED>}"),
        ("echo 'deploy:Kx9mQ2vL7p' | chpasswd", "echo 'deploy:<REDACTED>' | chpasswd"),
        ("mysqladmin -u root password N3w-pass", "mysqladmin -u root password <REDACTED>"),
        ("mysql -uroot -p'S3cret-9' db", "mysql -uroot -p<REDACTED> db"),
        ("SET PASSWORD FOR 'app'@'%' = 'N3w-pass';", "SET PASSWORD FOR 'app'@'%' = <REDACTED>;"),
        # Of a password hash all but its scheme; a blob after a key type that
        # does not open with that type's name is no public key.
        ("root:$6$Kx9mQ2vL$" + TOKEN + "/" + TOKEN + ":19000:0", "root:$6$<REDACTED>:19000:0"),
        ("ssh-ed25519 AAAA" + TOKEN + " dev@host", "ssh-ed25519 <REDACTED> dev@host"),
        # A certificate stays, the private key after it goes.
        ('{"cert": "-----BEGIN CERTIFICATE-----\\nMIIBkTCB+wIJAKHHIG8N2iPSMA0GCSqGSIb3DQEBCwUA\\n-----END CERTIFICATE-----",'
         ' "key": "-----BEGIN EC PRIVATE KEY-----\\nMHcCAQEEIGq9Yc7lLy3Vv8qQ\\n-----END EC PRIVATE KEY-----"}',
         '{"cert": "-----BEGIN CERTIFICATE-----\\nMIIBkTCB+wIJAKHHIG8N2iPSMA0GCSqGSIb3DQEBCwUA\\n-----END CERTIFICATE-----",'
         ' "key": "<REDACTED>"}'),
        # The agent tool's own placeholder, already redacted.
        ("password: <REDACTED>", "password: <REDACTED>"),
    ],
)
def test_redaction_spans(text, expected):
    assert hooks.redact_secrets(text) == expected


# Ordinary code that mentions credentials, in several languages: every word
# stays. A value that is an expression, a reference, a type or a placeholder
# is no credential, and a flag takes a value only when it takes one.
CODE = [
    'db_password = vault.read("db")',
    "token: Optional[str] = None",
    "gpg --list-secret-keys Alice",
    'password = os.environ["DB_PASSWORD"]',
    'api_key = os.getenv("OPENAI_API_KEY")',
    "conn = psycopg.connect(host=h, user=u, password=pw)",
    'password = getpass.getpass("Password: ")',
    'print("password: " + masked)',
    'headers = {"Authorization": f"Bearer {token}"}',
    "if token == None: raise",
    "tokens = tokenizer.encode(text, max_tokens=4096)",
    "secret_key = settings.SECRET_KEY",
    "password_hash = bcrypt.hashpw(password, salt)",
    'key = f"user:{user_id}"',
    'cache_key = "user:%s" % uid',
    "sort_key = lambda r: r.created",
    "secret = secrets.token_hex(32)",
    "private_key = load_pem_private_key(data, password=None)",
    "const apiKey = process.env.API_KEY;",
    "interface Creds { password: string; token?: string }",
    "const { token } = await getSession();",
    "headers: { Authorization: `Bearer ${token}` },",
    'Password string `json:"password"`',
    "token := os.Getenv(\"TOKEN\")",
    'let token: String = env::var("TOKEN")?;',
    "fn login(password: &str) -> Result<Session>",
    'String password = System.getenv("DB_PASS");',
    "char[] password = console.readPassword();",
    'var secret = config["ClientSecret"];',
    "public string Password { get; set; }",
    'password: ENV.fetch("DB_PASSWORD")',
    ':password => ENV["DB_PASSWORD"],',
    "'password' => env('DB_PASSWORD'),",
    'val apiKey: String by lazy { BuildConfig.API_KEY }',
    'let token = try keychain.get("token")',
    '$password = Read-Host -AsSecureString "Password"',
    "export API_TOKEN=\"$(cat /run/secrets/token)\"",
    "curl -H \"Authorization: Bearer $TOKEN\" https://api.example.com",
    "docker login --password-stdin -u ci",
    "ansible-playbook site.yml --ask-vault-pass",
    "token: ${{ secrets.GITHUB_TOKEN }}",
    "password: {{ .Values.db.password | quote }}",
    'password: "{{ vault_db_password }}"',
    "password: !vault |\n  $ANSIBLE_VAULT;1.1;AES256\n  6138",
    "POSTGRES_PASSWORD: ${POSTGRES_PASSWORD}",
    "password = var.db_password",
    'master_password = random_password.db.result',
    "secretKeyRef:\n  name: db-credentials\n  key: password",
    "SELECT * FROM api_keys WHERE api_key = :api_key",
    '"password": "<your-password-here>"',
    "apiKey = \"\"",
    "key: value",
    "the primary_key: id and sort_key = name",
    "set max_tokens: 4096, temperature=0.2",
    "Bearer tokens expire after an hour",
    "Authorization: required for admins",
    "PWD=/home/dev/app",
    'fields = ("password", "email")',
    'api_key = "test"',
    "user.password = password_input.value",
    # Parameters and variables named like credentials, operands, strings
    # that name a label, prose about flags and SQL, headers of a key format.
    "def authenticate(user, password=None, token=None):",
    "function login({ username, password }: Credentials): Promise<Session> {",
    "public void setPassword(String password) { this.password = password; }",
    "username, password = auth",
    'passwd = passwd + "anonymous@"',
    "self._ed25519_key = ed25519_key",
    'if password != confirm_password: raise ValidationError("Passwords do not match")',
    "password: ${DB_PASSWORD:?required}",
    'print("shlex: token=" + repr(raw))',
    'read -rs -p "Enter password: " PASSWORD',
    'failed.append("missing key: %r" % (key,))',
    "SELECT * FROM sessions WHERE token = $1",
    "def exchange(self, peer_public_key: X448PublicKey) -> bytes:",
    'SERVER_AUTH = "1.3.6.1.5.5.7.3.1" and INITIAL_KEY = 0x7F80000000000000',
    "    CLIENT_CAPABILITIES_META_KEY: capabilities,",
    'if key.startswith("-----BEGIN PRIVATE KEY-----"):\n    load(key)',
    "openssl req -new -key server.key -out server.csr",
    "gcloud secrets versions access latest --secret=api-key",
    "the --password option is deprecated",
    "Pass `headers` directly, or pass 'ignore' to skip them.",
    "the item identified by TAGORID.",
    'sudo -u deploy -p "Password: " whoami',
    "psql -U app -p 5432 billing && docker run -u 1000 -p 8080:80 nginx",
    "postgresql://user:password@localhost:5432/db",
    # A setter given more than the password, a bind variable, a question, a
    # command that names a user, shell and awk variables side by side, a
    # value left on its line, an element a key names that is no credential.
    "keyring.set_password('svc', user, password)",
    'self.assertEqual(find_user_pass("Some Realm", "example.com"), (None, None))',
    "new Creds { Password = pw }",
    "requests.get(url, auth=(user, pw))",
    "set -x API_TOKEN $TOKEN",
    "password = ''; token: \"\"",
    # Sentences about passwords, their words in the place a password takes.
    "the password is required, and password hashing uses argon2id; store the password SHA256 hash",
    "rotate the password every 90 days; the password of user1 expired",
    "pass arg_2 to the helper, the secret is safe-ish",
    "CREATE USER app WITH PASSWORD :'pw';",
    "Passwort vergessen?",
    "passwd deploy2",
    "echo $HOME$PATH && awk '{print $1$2$3}'",
    'lösenord = input("Lösenord: ")',
    # Commands that take a password as an argument, given none: a flag, a
    # prompt, a variable, another sub-command.
    "net user deploy /add && net user deploy * && net use Z: \\\\files\\ops /persistent:yes",
    "$s = ConvertTo-SecureString $plain -AsPlainText -Force",
    "rabbitmqctl list_users; dscl . -create /Users/deploy UserShell /bin/zsh; redis-cli ACL LIST",
    "users.create_user(name, password) and find_user_pass('Some Realm', 'example.com')",
    # Numbers and words that no name calls key material.
    "weights = [58, 191, 18, 154, 48, 151, 173, 150, 180, 66, 214, 209, 189, 239, 72, 80, 195]",
    "sort_key = [1, 2, 3] and the seed phrase is a list of words you write down",
    "RSA key fingerprint is 16:27:ac:a5:76:28:2d:36:63:1b:56:4d:eb:df:a6:48.",
    '{\n  "password":\n    null\n}',
    '<entry key="password.min.length">12</entry>',
]


# A name is a variable only where code stands: in a fenced block, on a line
# that is a statement, as a call's argument; the same name in a sentence is
# the credential. Calls, members, lookups, templates, empty strings and
# None/null/true are references anywhere.
REFERENCES = [
    ("```python\npassword = user_input\n```", True),
    ("password = user_input", True),
    ("    api_key = key if key else default_key", True),
    ("const token = userToken || fallbackToken;", True),
    ("```\nsecret = secret_a and secret_b\n```", True),
    ("connect(host, password=pw2, user=u)", True),
    ("I set password=user_input and the login still fails", False),
    ("I set password = userInput then it failed", False),
    ("we use password=db_pass if nothing else works", False),
    ("(password = user_pw if it fails", False),
    ("```\npassword = 'Hq8Lm2xZ' and more\n```", False),
    ("```\npassword = Hq8Lm2xZ\n```", False),
    ("DB_PASSWORD = Hq8Lm2xZ for the staging box", False),
    ("I set password=vault.read(name) and it works", True),
    ("I set password=settings.DB_PASSWORD and it works", True),
    ("I set password=${DB_PASSWORD} and it works", True),
    ("I set password=$DB_PASSWORD and it works", True),
    ("I set password=%(pw)s and it works", True),
    ("I set password={{ pw }} and it works", True),
    ('I set password="" and it works', True),
    ("I set password=None and it works", True),
    ("I set token: null in the env", True),
    ("I set secret=true in the env", True),
    # Names of other make: a short form ending a longer name, credentials,
    # a member chain of random pieces, a type of random letters, a list item.
    ("I set db_pass=56071811 so the login still fails", False),
    ("We changed credentials=\"26942080\" in the login", False),
    ("then the auth_token: ZfFy.s.RxnA with the login", False),
    ("- pwd=UgtuprHdxb unless the login still fails", False),
    ("self.esmtp_features['auth'] = self.esmtp_features.get('auth', '')", True),
    # On a line that reads as code, a bare operand the line goes on with is
    # a variable only when it is named in words; a run of random letters or
    # one with digits is the value.
    ("DB_PASS=hunter7199 and then", False),
    ("password=hunter2 and more", False),
    ("api_key = 8fJk2LqP9 if x", False),
    ("```\ntoken = qzkvtrmw or default\n```", False),
    ("secret: tkzvqmfl and more", False),
    ("password = new_password if changed else old_password", True),
    ("```\napi_key = getpass if tty else prompt\n```", True),
    ("token = x if y else z", True),
    ('secret = pw or ""', True),
    ("passwd = passwd + 'anonymous@'", True),
    ("```\ntoken = os.environ[\"X\"] if ok else None\n```", True),
    ("if password == expected and ok:", True),
    # A short form joined to its value at once sets it.
    ("pwd=cpkwyigrm and the login fails", False),
    ("psk=qzwvrpmt then retry", False),
    ("pw=qwhzvtrl so it fails", False),
    ("passcode=xkqjvmp then it works", False),
    ("pass: each item to the parser", True),
]


@pytest.mark.parametrize("text, reference", REFERENCES)
def test_a_reference_is_told_by_its_syntax(text, reference):
    assert (hooks.redact_secrets(text) == text) == reference


# A value runs to its natural end whatever it holds; a conversion or a
# template exempts a value only when the value is nothing but that.
@pytest.mark.parametrize("text, expected", [
    ("I set password=ab&cd%ef!gh and it fails", "I set <REDACTED> and it fails"),
    ("so password: ^x#y@z$w in the env", "so <REDACTED> in the env"),
    ("api_key=&Zq9#kL2$ still", "<REDACTED> still"),
    ("password=abc%sdef then", "<REDACTED> then"),
    ("password=pre${x}post then", "<REDACTED> then"),
    ("https://h.example/x?password=Zq9kL2m7&user=app", "https://h.example/x?<REDACTED>&user=app"),
    ("PASSWORD=Zq9kL2m7&& make deploy", "<REDACTED>&& make deploy"),
    # A mark that opens a variable or an entity elsewhere opens a value here.
    ("so password=$pLEdpN1P4ZF in it fails", "so <REDACTED> in it fails"),
    ("so password = @tBTPzRDw or it fails", "so <REDACTED> or it fails"),
    ("I set DB_PASSWORD=m^&#HGVS and it fails", "I set <REDACTED> and it fails"),
    ('key = f"user:{user_id}" and cache_key = "user:%s" % uid', 'key = f"user:{user_id}" and cache_key = "user:%s" % uid'),
])
def test_values_hold_any_character(text, expected):
    assert hooks.redact_secrets(text) == expected


@pytest.mark.parametrize("text", CODE)
def test_code_keeps_its_words(text):
    assert hooks.redact_secrets(text) == text


# A key, a token or a secret said to be a value in a sentence (is, was set
# to, ->): the value goes when it is shaped as one, whatever its label, and
# what the sentence says of a key otherwise stays; so does a remark in
# brackets after a value, in any language.
@pytest.mark.parametrize("text, expected", [
    ("The api_key is 1JFRhxnv and it works", "The api_key is <REDACTED> and it works"),
    ("the token was ghRYBN8kq2 but expired", "the token was <REDACTED> but expired"),
    ("my secret -> Zq81mmx0", "my secret -> <REDACTED>"),
    ("Our API key was set to 23QIaSdGB for staging", "Our API key was set to <REDACTED> for staging"),
    ("the access key is 48213377 in prod", "the access key is <REDACTED> in prod"),
    ("the bearer token: k0pl7qwj so use it", "the bearer <REDACTED> so use it"),
    ("the auth token is omhyh8ifutz in prod", "the auth token is <REDACTED> in prod"),
    ("the client secret is fNPaBhFmjVQMY and it works", "the client secret is <REDACTED> and it works"),
    ("the api token is xkqzvbtrmw until Friday", "the api token is <REDACTED> until Friday"),
    ("note: passwd -> 1432889 until then", "note: passwd -> <REDACTED> until then"),
    ("pwd -> egcwkfpx and retry", "pwd -> <REDACTED> and retry"),
    ("We used API_TOKEN -> wiyDKOQrkLk! and it works", "We used API_TOKEN -> <REDACTED> and it works"),
    ("the api token is 491pm5 and the key is 1920x1080", "the api token is <REDACTED> and the key is 1920x1080"),
    ("the token is great!", "the token is great!"),
    ("the token is valid", "the token is valid"),
    ("the secret is out", "the secret is out"),
    ("the api key is in the vault", "the api key is in the vault"),
    ("the token was refreshed", "the token was refreshed"),
    ("the access key is rotated every 90 days", "the access key is rotated every 90 days"),
    ("the token is 4096 characters long", "the token is 4096 characters long"),
    ("the password is 4096 characters long", "the password is 4096 characters long"),
    ("the secret is base64-encoded and HS256-signed", "the secret is base64-encoded and HS256-signed"),
    ("the signing key is ed25519, the other one secp256k1", "the signing key is ed25519, the other one secp256k1"),
    ("the token is OAuth2 and the key is 256-bit", "the token is OAuth2 and the key is 256-bit"),
    ("the token is instruction and background enough", "the token is instruction and background enough"),
    ("der Token ist abgelaufen", "der Token ist abgelaufen"),
    ("Hasło jest wymagane, a kod PIN musi mieć 6 cyfr.", "Hasło jest wymagane, a kod PIN musi mieć 6 cyfr."),
    ("Hasło: kwiatek2024 (nie mów nikomu)", "<REDACTED> (nie mów nikomu)"),
    ("Passwort: Sommer2024! (nicht weitergeben).", "<REDACTED> (nicht weitergeben)."),
    ("DB_PASSWORD = s3cr3t!x (rotate monthly)", "<REDACTED> (rotate monthly)"),
    ("senha: abc12345 [temporária]", "<REDACTED> [temporária]"),
    ("api_key: 8fJk2LqP9xZ (staging)", "<REDACTED> (staging)"),
    ("password: hunter2 (rotated) and more text", "<REDACTED>"),
    ("password: (none)", "password: (none)"),
])
def test_values_said_in_prose(text, expected):
    assert hooks.redact_secrets(text) == expected


# A password's label written as code (snake, camel, capitals, short forms
# ending a compound) joined to its value in words or by an arrow, and a value
# of letters cased at random after any credential's label; a Capitalized
# word, a common acronym and a name cased in words stay, as does a label of
# code before what is said of it.
@pytest.mark.parametrize("text, expected", [
    ("the REDIS_PASS was 77310945821 then", "the REDIS_PASS was <REDACTED> then"),
    ("ldap_bind_pw is now qU7&zx because", "ldap_bind_pw is now <REDACTED> because"),
    ("rootPass is tango4471 or not", "rootPass is <REDACTED> or not"),
    ("the AUTH_PASSWD was set to fenix8810 if", "the AUTH_PASSWD was set to <REDACTED> if"),
    ("RABBITMQ_DEFAULT_PASS equals Kp3vQ9wz and", "RABBITMQ_DEFAULT_PASS equals <REDACTED> and"),
    ("guest_psk is 40017733 for the lobby", "guest_psk is <REDACTED> for the lobby"),
    ("passwd was 55129910 and the build failed", "passwd was <REDACTED> and the build failed"),
    ("the password is YkRvbe and", "the password is <REDACTED> and"),
    ("the vault_pw was TREXQVNL then", "the vault_pw was <REDACTED> then"),
    ("the deploy token is hNqWvd or", "the deploy token is <REDACTED> or"),
    ("the api key is ZnqLdW because", "the api key is <REDACTED> because"),
    ("the secret is Ewjx because", "the secret is Ewjx because"),
    ("the REDIS_PASS is unset in staging", "the REDIS_PASS is unset in staging"),
    ("rootPass is None and vault_pw is required", "rootPass is None and vault_pw is required"),
    ("the passwd file is in /etc and passwd is a command", "the passwd file is in /etc and passwd is a command"),
    ("    uwsgi_pass unix:/run/uwsgi/app-3.sock;", "    uwsgi_pass unix:/run/uwsgi/app-3.sock;"),
    ("the password is Correct", "the password is Correct"),
    ("the token is a JWT, the secret is AES and the key is GPG", "the token is a JWT, the secret is AES and the key is GPG"),
    ("the token is OAuth and the API key is GitHub's", "the token is OAuth and the API key is GitHub's"),
    ("the password is stored in KeePass, the secret in AWS", "the password is stored in KeePass, the secret in AWS"),
    ("the password is in IntelliJ and the token is for the iPhone app", "the password is in IntelliJ and the token is for the iPhone app"),
    ("the token is HttpOnly and the cookie is SameSite", "the token is HttpOnly and the cookie is SameSite"),
    ("the password is in PostgreSQL and the token is macOS only", "the password is in PostgreSQL and the token is macOS only"),
    ("the token is EXPIRED and the password is INCORRECT", "the token is EXPIRED and the password is INCORRECT"),
    ("    HAS_TLSv1_2, HAS_TLSv1_3, HAS_PSK", "    HAS_TLSv1_2, HAS_TLSv1_3, HAS_PSK"),
    ("see https://example.com/a/commit/66c8f76c2c)] - remove KeyObjectData::CreateSecret overload",
     "see https://example.com/a/commit/66c8f76c2c)] - remove KeyObjectData::CreateSecret overload"),
])
def test_password_labels_of_code_and_cased_values(text, expected):
    assert hooks.redact_secrets(text) == expected


# Small letters after a password's or a key's word: random ones are a secret
# in any of the languages read; a word of one of them, or a name made of
# words (a type variable's letter after it), is not.
@pytest.mark.parametrize("text, expected", [
    ("The DB_PASS is ixlzwxuqaoyhub and the login still fails", "The DB_PASS is <REDACTED> and the login still fails"),
    ("The Passwort was ymfyzce and the login still fails", "The Passwort was <REDACTED> and the login still fails"),
    ("The token -> aagygff and the login still fails", "The token -> <REDACTED> and the login still fails"),
    ("The api_key is obwft and the login still fails", "The api_key is <REDACTED> and the login still fails"),
    ("the passwd is now qfglpjw and the login still fails", "the passwd is now <REDACTED> and the login still fails"),
    ("The token is tysqvnj and the login still fails", "The token is <REDACTED> and the login still fails"),
    ("das Passwort ist qzvkrbx und es geht nicht", "das Passwort ist <REDACTED> und es geht nicht"),
    ("a senha é kxqwfzu e não funciona", "a senha é <REDACTED> e não funciona"),
    ("the token is QxvbkzmaToken here", "the token is <REDACTED> here"),
    ("het wachtwoord is gewijzigd en het werkt niet", "het wachtwoord is gewijzigd en het werkt niet"),
    ("mijn wachtwoord is kwijtgeraakt", "mijn wachtwoord is kwijtgeraakt"),
    ("die PIN ist abgelaufen und gesperrt", "die PIN ist abgelaufen und gesperrt"),
    ("hasło jest nieprawidłowe i nie działa", "hasło jest nieprawidłowe i nie działa"),
    ("the key is bijzonder lang", "the key is bijzonder lang"),
    ("the password is strengths and weaknesses", "the password is strengths and weaknesses"),
    ("coalescing pass: adjacent or overlapping ranges are merged",
     "coalescing pass: adjacent or overlapping ranges are merged"),
    ("token: AccessTokenT | RefreshTokenT", "token: AccessTokenT | RefreshTokenT"),
    ("the token is JwtToken here", "the token is JwtToken here"),
    ("Dane logowania są w sejfie i zmieniamy je co 30 dni.", "Dane logowania są w sejfie i zmieniamy je co 30 dni."),
])
def test_small_letters_after_a_password_word(text, expected):
    assert hooks.redact_secrets(text) == expected


# What is plainly no secret: identifiers, versions, paths, UUIDs, words
# joined by "_", "-" and ".".
PLAIN = [
    "getUTF8StringFromBase64Encoding and sha256WithRSAEncryption",
    "test_sessionhooks_store_2024 in kvl_mod_sessionhooks_module",
    "torch-2.3.1+cu121-cp311-cp311-linux_x86_64.whl",
    "ubuntu-22.04-jammy-amd64-server-20240101",
    "/usr/lib/x86_64-linux-gnu/libssl.so.3",
    "native/memory/backends/filestore/persistence.cpp",
    "f47ac10b-58cc-4372-a567-0e02b2c3d479",
    "billing-api-7d9f8b6c5d-x2k4p restarted",
    "my-bucket-2024.s3.eu-west-1.amazonaws.com",
    "Llama-3.1-8B-Instruct-Q4_K_M.gguf",
    "AbstractSingletonProxyFactoryBean",
    "commit 0123456789abcdef0123456789abcde is 31 digits",
    "0xDEADBEEFCAFEBABE12345678",
    # Identifiers of words, acronyms and numbers; alphabets, repeats and
    # ids of hexadecimal groups.
    "buf.writeBigUInt64BE(value) and bench_shape_base.Block2D.time_block2d",
    "certs/mozilla/emSign_Root_CA_-_C1.crt",
    'alphabet = "abcdefghijklmnopqrstuvwxyz0123456789"',
    'b"MVMVMVMMVMVMVMVMVMVMVMVMVMVMVMVMVMVM"',
    "https://images.example.com/8822573/80928108-afb03300-8da2-11ea-8898-499d8c2dbc7a.png",
    "TLS13AES128GCMSHA256 and ISO88591TOUTF8CONVERTER",
    # Public keys and certificates, media in data: URIs, ULIDs.
    "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIEAgAAuTANBgkqhkiG9w0BAQUFADBaMQswCQYDVQQGEwJJRTESMBAGA1UEChMJ\n"
    "QmFsdGltb3JlMRMwEQYDVQQL\n-----END CERTIFICATE-----",
    "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEEVs/o5+uQbTjL3chynL4wXgUg2R9q9UU8I5mEovUf86QZ7kOB\n"
    "IjJwqnzD1omageEHWwHdBO6B+dFabmdT9POxg==\n-----END PUBLIC KEY-----",
    public_key("ssh-ed25519", 32) + " dev@host",
    "host.example.com " + public_key("ecdsa-sha2-nistp256", 65),
    'authorized_keys: ["' + public_key("ssh-rsa", 257) + '"]',
    '<img src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAUAAAAFCAYAAACNbyblAAAAHElEQVQI12P4//8/w38GIAXDIBKE0DHxgljNBAAO9TXL0Y4OHwAAAABJRU5ErkJggg==">',
    "src: url(data:font/woff2;base64,d09GMgABAAAAAAZsAA4AAAAADQwAAAYVAAEAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAP0ZGVE0cGh4GYACCTgg)",
    "INFO request_id=req_01HN4Z8K2M3P5Q7R9S1T3V5W7X event 01ARZ3NDEKTSV4RRFFQ69G5FAV",
]


@pytest.mark.parametrize("text", PLAIN)
def test_plain_text_is_kept(text):
    assert hooks.redact_secrets(text) == text


def test_argument_type():
    with pytest.raises(TypeError, match="'text'"):
        hooks.redact_secrets(None)


def kept_in_order(text, redacted):
    """Whether `redacted` is `text` with spans of it replaced by the placeholder."""
    at = 0
    for piece in redacted.split("<REDACTED>"):
        at = text.find(piece, at)
        if at < 0:
            return False
        at += len(piece)
    return True


# Brackets nested deeper than the scanner follows them, each kind closed by
# every closer or followed by text like the placeholder: every case one past
# the depth followed, a sample of the deeper ones.
OPENERS = ["(", "[", "{", "<a", "<"]
FOLLOWERS = [")", "]", "}", ">", "</a>", "<REDACTED>", "<REDACTED", "REDACTED>"]
TAILS = ["a" * 30, "Xk9#mQ2!vLp7&wZ4^tR"]
NESTING = [(opener, depth, follower, tail) for opener in OPENERS for depth in [18, 100, 161, 1_000, 10_000]
           for follower in FOLLOWERS for tail in TAILS]


@pytest.mark.parametrize("lead", ["x", "", "password="])
def test_deep_nesting(lead):
    cases = [(opener, 17, follower, tail) for opener in OPENERS for follower in FOLLOWERS for tail in TAILS]
    for opener, depth, follower, tail in cases + sampled(NESTING, 40, seed=len(lead)):
        text = lead + opener * depth + follower + tail
        assert kept_in_order(text, hooks.redact_secrets(text)), text[:80]


# Random text of what the rules read: brackets, quotes, marks, labels,
# separators, placeholders, digits, letters of other scripts, line breaks.
PIECES = list("()[]{}<>\"'`=:;,.!?#$%&*+-/\\|@^~_ \t\n") + list("aZ09é字") + [
    "password", "token=", "--password ", "<REDACTED>", "https://u:", "@", "-----BEGIN ", "eyJ", "$6$", "0x", "||",
    " or ", "??", "```\n", "| pass |\n|---|\n", "mysql -p", "PIN ", "\u00a0"]


def test_random_text():
    rng = random.Random(51)
    for _ in range(1500):
        text = "".join(rng.choice(PIECES) for _ in range(rng.randrange(1, 200)))
        assert kept_in_order(text, hooks.redact_secrets(text)), text
