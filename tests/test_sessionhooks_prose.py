"""Passwords stated in prose, in each language the product detects: the
password word (and its kin: PIN, passcode, passphrase, recovery and backup
codes, credentials), then the value however the sentence joins them. Each
language's sentences carry random values and go through the stop hook as the
agent tools run it: no value may be in any stored field. Ordinary sentences
about passwords in the same languages keep every word."""

import json
import random
import string

import pytest

from korvel import sessionhooks as hooks
from grids import sampled
from prose_corpus import ORDINARY

toolserver = pytest.importorskip("korvel.toolserver")

SYMBOLS = "!#%&*@^~"


def rng_of(test, language=""):
    """Each test draws its values from its own seed, whatever ran before it in its process."""
    return random.Random(f"{test}-{language}")


def strong(rng):
    """Letters, digits and a symbol, as a generated password."""
    while True:
        value = "".join(rng.choice(string.ascii_letters + string.digits) for _ in range(6))
        value += rng.choice(SYMBOLS) + "".join(rng.choice(string.ascii_letters + string.digits) for _ in range(4))
        if any(c.isdigit() for c in value) and any(c.isalpha() for c in value):
            return value


def word_and_number(rng):
    return rng.choice(["sunset", "marmot", "kestrel", "violeta", "sommer", "kiraz", "zorro"]) + str(rng.randrange(10, 99999))


def pin(rng):
    return str(rng.randrange(1000, 99999999))


def phrase(rng):
    return " ".join(rng.choice(["blue", "river", "stone", "lamp", "orbit", "mango", "tide"]) for _ in range(3))


def hyphenated(rng):
    """Words and a number joined by dashes, as a generated passphrase."""
    words = rng.sample(["kiwi", "Banana", "river", "Stone", "mango", "Tide"], 2)
    return "-".join(words + [str(rng.randrange(10, 999))])


def grouped(rng):
    """A recovery code in groups of digits of one length."""
    size = rng.choice([3, 4, 5])
    groups = [str(rng.randrange(10 ** (size - 1), 10 ** size)) for _ in range(rng.randrange(2, 5))]
    return rng.choice("- ").join(groups)


def long_digits(rng):
    """Digits alone, longer than a count: a Wi-Fi key typed as a number."""
    return str(rng.randrange(10**5, 10**9))


def user(rng):
    return "svc" + "".join(rng.choice(string.ascii_lowercase) for _ in range(5))


def values(rng):
    return {"a": strong(rng), "b": strong(rng), "w": word_and_number(rng), "d": pin(rng), "e": pin(rng), "q": phrase(rng),
            "u": user(rng), "h": hyphenated(rng), "g": grouped(rng), "n": long_digits(rng)}


# Per language: a copula, a verb of naming, digits alone, a quoted value, a
# value a few words later, one a sentence later, the password word's kin,
# and a user and password as a pair; some of them a value before the word,
# a list of values, an adjective between the word and its value; and in
# each, the new value of a change (passive forms too), the value named by
# "as the password" in the language's order, a pronoun's copula after a
# question, colloquial short forms, grouped codes and a small-letter pin;
# and codes that open a door or prove a login, named by what they open;
# passphrases of plain words, unquoted.
SENTENCES = {
    "en": ["The staging password is {a}, rotate it.", "My PIN is {d} and the door code is different.",
           "Set the passphrase to '{q}' for the backup key.", "The password for the billing db on host 2 is {w}.",
           "I reset the password yesterday. It is now {b} for everyone.", "Credentials: {u} / {a}",
           "Recovery code {d}, keep it safe.", "Use {w} as the password.", "My password? It's {w}.",
           "Backup codes: {d}, {e}", "New PIN -> **{e}**", "Here is the new password:\n{w}",
           "The root password was changed to {w} this morning.", "The password has been replaced with {w}.",
           "Use {h} as the passphrase.", "The password for the vm? It is {w}.", "my pw is {w}",
           "the recovery code is {g}", "my pin is {d}", "the pin for the card is {e}",
           "The front door code is {d}.", "the code for the garage door is {d}", "my pword is {w}",
           "The 2FA code is {d}, it expires soon.", "the wifi code is {w}", "The passphrase is {q}.", "my wifi password is {q}"],
    "pt": ["A senha do servidor é {a}, não compartilhe.", "Meu PIN é {d}.", "A senha nova fica \"{q}\".",
           "Mudei a senha do banco de produção para {w} ontem.", "Troquei a senha. Agora ela é {b} para todos.",
           "Credenciais: {u} / {a}", "O código de recuperação é {d}.", "Os códigos de backup são {d}, {e}",
           "A senha do root foi alterada para {w}.", "Como senha uso {w}.", "O pin do cartão é {d}.",
           "O código de recuperação é {g}.",
           "O código do portão é {d}.", "A senha do wifi é {w}.", "O código de verificação é {d}."],
    "es": ["La contraseña del servidor es {a}, no la compartas.", "Mi PIN es {d}.",
           "La contraseña nueva es «{q}».", "La contraseña de la base de datos de producción es {w}.",
           "Cambié la contraseña ayer. Ahora es {b} para todos.", "Credenciales: {u} / {a}",
           "El código de recuperación: {d}", "Contraseña nueva {w}",
           "La contraseña de root fue cambiada a {w}.", "¿La clave del wifi? Es {w}.", "mi pin es {d}",
           "Usa {h} como contraseña.",
           "El código de la puerta es {d}.", "La contra del wifi es {w}.", "El código de desbloqueo: {d}", "La frase de contraseña es {q}."],
    "fr": ["Le mot de passe du serveur est {a}, ne le partagez pas.", "Mon code PIN est {d}.",
           "Le nouveau mot de passe : « {q} »", "Le mot de passe de la base de prod a été changé en {w}.",
           "J'ai changé le mot de passe hier. C'est maintenant {b} pour tout le monde.",
           "Identifiants : {u} / {a}", "Code de récupération : {d}",
           "Le mot de passe root a été remplacé par {w}.", "Comme mot de passe j'utilise {w}.", "mon mdp c'est {w}",
           "mon pin c'est {d}", "Le code de secours est {g}.",
           "Le digicode est {d}.", "Le code de la porte est {d}.", "Le code wifi c'est {w}.", "La phrase secrète est {q}."],
    "de": ["Das Passwort für den Server lautet {a}, bitte nicht weitergeben.", "Meine PIN ist {d}.",
           "Das neue Kennwort ist „{q}“.", "Das Datenbankpasswort der Produktion wurde auf {w} geändert.",
           "Ich habe das Passwort gestern geändert. Es ist jetzt {b} für alle.", "Zugangsdaten: {u} / {a}",
           "Der Wiederherstellungscode ist {d}.", "Temporäres Passwort → {w}",
           "Das Root-Passwort wurde in {w} geändert.", "Als Passwort verwende ich {w}.",
           "Die PIN für die Karte? Sie lautet {d}.", "das PW ist {w}", "Der Wiederherstellungscode lautet {g}.",
           "Der Türcode ist {d}.", "Der Bestätigungscode lautet {d}.", "Der Code für die Haustür ist {d}.", "Die Passphrase lautet {q}."],
    "it": ["La password del server è {a}, non condividerla.", "Il mio PIN è {d}.", "La nuova password è \"{q}\".",
           "La password del database di produzione è stata cambiata: {w}",
           "Ho cambiato la password ieri. Ora è {b} per tutti.", "Credenziali: {u} / {a}",
           "Il codice di recupero è {d}.",
           "La password di root è stata cambiata in {w}.", "La password è stata impostata a {w}.",
           "Il pin del telefono è {d}.", "Usa {h} come password.",
           "Il codice della porta è {d}.", "La pwd è {w}.", "Il codice di sblocco è {d}.",
           "Il codice dell'allarme è {d}."],
    "nl": ["Het wachtwoord van de server is {a}, deel het niet.", "Mijn pincode is {d}.",
           "Het nieuwe wachtwoord is '{q}'.", "Het wachtwoord van de productiedatabase is gewijzigd naar {w}.",
           "Ik heb het wachtwoord gisteren veranderd. Het is nu {b} voor iedereen.", "Inloggegevens: {u} / {a}",
           "De herstelcode is {d}.", "De back-upcodes zijn {d}, {e}",
           "Het wachtwoord is veranderd in {w}.", "het ww is {w}", "Gebruik {h} als wachtwoord.",
           "De deurcode is {d}.", "De verificatiecode is {d}.", "De code van de kluis is {d}.", "De wachtzin is {q}."],
    "pl": ["Hasło do serwera to {a}, nie udostępniaj go.", "Mój PIN to {d}.", "Nowe hasło brzmi \"{q}\".",
           "Hasło do bazy produkcyjnej zmieniłem na {w}.", "Zmieniłem wczoraj hasło. Teraz jest {b} dla wszystkich.",
           "Dane logowania: {u} / {a}", "Kod odzyskiwania: {d}", "Nowe hasło będzie {d}.",
           "Hasło roota zostało zmienione na {w}.", "mój pass to {w}", "Użyj {h} jako hasła.",
           "Kod do drzwi to {d}.", "Haslo do wifi to {w}.", "Kod weryfikacyjny: {d}"],
    "tr": ["Sunucu şifresi {a}, kimseyle paylaşma.", "PIN kodum {d}.", "Yeni şifre \"{q}\" oldu.",
           "Üretim veritabanının şifresini {w} olarak değiştirdim.",
           "Dün şifreyi değiştirdim. Şu an herkes için {b}'dir.", "Kimlik bilgileri: {u} / {a}",
           "Kurtarma kodu: {d}",
           "Şifre olarak {w} kullanıyorum.", "Parola olarak {w} belirledim.",
           "Root şifresi {w} olarak değiştirildi.",
           "Kapı kodu {d}.", "Wifi parolası {w}.", "Doğrulama kodu: {d}"],
    "ru": ["Пароль от сервера — {a}, никому не говори.", "Мой ПИН {d}.", "Новый пароль: «{q}».",
           "Пароль от продовой базы я сменил на {w}.", "Вчера я сменил пароль. Теперь это {b} для всех.",
           "Учетные данные: {u} / {a}", "Код восстановления: {d}", "Пароль от почты {w}",
           "Пароль root был изменён на {w}.", "Пароль от wifi? Это {w}.", "Код восстановления: {g}",
           "Код от двери {d}.", "Пароль от вайфая {n}", "Код подтверждения: {d}", "мой пасс {a}", "Кодовая фраза: {q}"],
    "ar": ["كلمة المرور للخادم هي {a} لا تشاركها.", "الرقم السري هو {d}.", "كلمة السر الجديدة هي \"{q}\".",
           "غيرت كلمة المرور لقاعدة البيانات إلى {w} أمس.", "غيرت كلمة المرور أمس. أصبحت الآن {b} للجميع.",
           "بيانات الاعتماد: {u} / {a}", "رمز الاسترداد: {d}",
           "تم تغيير كلمة المرور إلى {w}.", "رمز الاسترداد هو {g}",
           "كود الباب {d}", "الباسورد هو {w}", "رمز التحقق {d}"],
    "hi": ["सर्वर का पासवर्ड {a} है, किसी को मत बताना।", "मेरा पिन कोड {d} है।", "नया पासवर्ड \"{q}\" है।",
           "प्रोडक्शन डेटाबेस का पासवर्ड बदलकर {w} कर दिया।", "मैंने कल पासवर्ड बदला। अब सबके लिए {b} है।",
           "क्रेडेंशियल: {u} / {a}", "रिकवरी कोड: {d}",
           "मैं पासवर्ड के रूप में {w} इस्तेमाल करता हूँ।", "रूट का पासवर्ड {w} में बदल दिया गया है।",
           "दरवाजे का कोड {d} है।", "ओटीपी {d} है।"],
    "ja": ["サーバーのパスワードは{a}です。", "暗証番号は{d}です。", "新しいパスワードは「{q}」です。",
           "本番データベースのパスワードを{w}に変更しました。", "昨日パスワードを変えました。今は {b} です。",
           "認証情報：{u} / {a}", "リカバリーコード：{d}",
           "パスワードとして{w}を使っています。", "パスは{w}です", "ルートのパスワードは{w}に変更されました。",
           "ドアのコードは{d}です。", "認証コードは{d}", "合言葉は{w}"],
    "ko": ["서버 비밀번호는 {a}입니다.", "PIN은 {d}입니다.", "새 비밀번호는 \"{q}\"입니다.",
           "운영 데이터베이스 비밀번호를 {w}로 바꿨습니다.", "어제 비밀번호를 바꿨어요. 이제 {b} 입니다.",
           "자격 증명: {u} / {a}", "복구 코드: {d}",
           "비번은 {w}야", "암호는 {w}입니다", "비밀번호로 {w}를 사용합니다.", "복구 코드는 {g} 입니다",
           "인증번호는 {d}", "도어락 번호는 {d}", "와이파이 비번은 {w}"],
    "zh": ["服务器的密码是{a}，不要外传。", "我的PIN码是{d}。", "新密码是“{q}”。", "生产数据库的密码已经改成{w}了。",
           "昨天我改了密码。现在是 {b}。", "凭据：{u} / {a}", "恢复码：{d}",
           "口令是{w}", "暗码是{w}", "root的密码被改为{w}。", "恢复码是 {g}",
           "验证码是{d}", "门禁码是{d}", "提取码：{d}"],
}


def scrambled(rng):
    """Letters, digits and the marks that sentences also use (=, ., ,, :, ;)."""
    while True:
        pieces = ["".join(rng.choice(string.ascii_letters + string.digits) for _ in range(rng.randrange(2, 5)))
                  for _ in range(rng.randrange(2, 4))]
        value = pieces[0] + "".join(rng.choice("=.,:;=!") + piece for piece in pieces[1:])
        if any(c.isdigit() for c in value) and any(c.isalpha() for c in value):
            return value


def small_letters(rng, sizes=range(12, 16)):
    """Small letters at random, as a generated password of letters alone."""
    return "".join(rng.choice(string.ascii_lowercase) for _ in range(rng.choice(sizes)))


def between_values(rng):
    return {"a": strong(rng), "w": word_and_number(rng), "d": pin(rng), "s": scrambled(rng), "l": small_letters(rng)}


# Per language: what the password opens between the word and its value, a
# word of time there (now, until yesterday), what a PIN belongs to with no
# joining word, and values holding the marks of sentences.
BETWEEN = {
    "en": ["the password for the staging router is {a}", "The password is now {s}", "the password was until yesterday {w}",
           "the card PIN is {d}", "PIN of my phone {d}", "the password for the mail is currently {l}"],
    "pt": ["a senha do roteador da sala é {a}", "a senha agora é {s}", "a senha era até ontem {w}", "o PIN do cartão é {d}",
           "a senha continua sendo {l}"],
    "es": ["la contraseña del correo de soporte es {a}", "la contraseña es ahora {s}", "la contraseña sigue siendo {w}",
           "el PIN de la tarjeta {d}", "la contraseña desde hoy es {l}"],
    "fr": ["le mot de passe du routeur est {a}", "le mot de passe est désormais {s}",
           "le mot de passe était jusqu'à hier {w}", "code PIN de la carte bancaire {d}", "le mot de passe est maintenant {l}"],
    "de": ["das Passwort für den Server im Keller lautet {a}", "das Passwort ist seit gestern {s}",
           "das Passwort lautet ab heute {w}", "PIN der Karte {d}", "das Passwort ist jetzt {l}"],
    "it": ["la password del conto è {a}", "la password adesso è {s}", "la password era fino a ieri {w}",
           "il PIN della carta {d}", "la password da oggi è {l}"],
    "nl": ["het wachtwoord van de mail is {a}", "het wachtwoord is nog steeds {s}", "het wachtwoord was tot gisteren {w}",
           "de PIN van mijn pas {d}", "het wachtwoord is sinds gisteren {l}"],
    "pl": ["hasło do poczty to {a}", "hasło od dziś to {s}", "hasło do wczoraj było {w}", "PIN karty {d}",
           "hasło teraz to {l}"],
    "tr": ["sunucu şifresi {a}", "şifre artık {s}", "şifre düne kadar {w} idi", "kartın PIN'i {d}", "şifre hâlâ {l}"],
    "ru": ["пароль от почты {a}", "пароль теперь {s}", "пароль от роутера до вчерашнего дня был {w}", "PIN карты {d}",
           "ПИН-код от телефона {d}", "пароль для вайфая {l}", "пароль сейчас {l}"],
    "ar": ["كلمة المرور للخادم هي {a}", "كلمة المرور الآن {s}", "الرقم السري للبطاقة {d}", "كلمة المرور حاليا {l}"],
    "hi": ["सर्वर का पासवर्ड {a} है", "पासवर्ड अब {s} है", "कार्ड का पिन {d} है", "पासवर्ड अभी {l} है"],
    "ja": ["サーバーのパスワードは{a}です", "パスワードは今 {s} です", "カードの暗証番号は{d}です"],
    "ko": ["서버 비밀번호는 {a}입니다", "비밀번호는 이제 {s} 입니다", "카드 PIN은 {d}입니다"],
    "zh": ["服务器的密码是{a}", "密码现在是 {s}", "卡的PIN是{d}"],
}


def stored_record(tmp_path, text):
    from hook_process import HookRunner

    hook = HookRunner(tmp_path)
    memory_file = tmp_path / "store" / "memory.json"
    hook.env.update(MEMORY_FILE=str(memory_file), KORVEL_SUMMARY_TASK_CHARS="100000",
                    KORVEL_SUMMARY_OUTCOME_CHARS="100000")
    transcript = tmp_path / "t.jsonl"
    transcript.write_text("\n".join(json.dumps(entry, ensure_ascii=False) for entry in [
        {"type": "user", "message": {"role": "user", "content": text}},
        {"type": "assistant", "message": {"role": "assistant", "content": [{"type": "text", "text": text}]}},
    ]) + "\n", encoding="utf-8")
    done = hook.run("stop", {"session_id": "s-1", "transcript_path": str(transcript), "cwd": "/home/dev/billing"})
    assert (done.returncode, done.stderr) == (0, b"")
    [record] = json.loads(memory_file.read_text(encoding="utf-8"))
    return record


@pytest.mark.skipif(not hasattr(toolserver, "build_repository"), reason="no store builder in this build")
@pytest.mark.parametrize("language", SENTENCES)
def test_passwords_in_prose_are_never_stored(tmp_path, language):
    lines, hidden, rng = [], [], rng_of("stated", language)
    for sentence in SENTENCES[language]:
        given = values(rng)
        lines.append(sentence.format(**given))
        hidden += [given[name] for name in given if "{" + name + "}" in sentence and name != "u"]
        if "{u}" in sentence:  # a pair is one secret: the user goes with the password
            hidden.append(given["u"])
    record = stored_record(tmp_path, "\n".join(lines))
    stored = json.dumps(record, ensure_ascii=False).lower()
    assert [value for value in hidden if value.lower() in stored] == [], record
    # The words before each value stay as they were.
    [task] = record["key_points"]
    assert [s for s in SENTENCES[language] if s[:s.index("{")] not in task] == [], task


@pytest.mark.parametrize("language", ORDINARY)
def test_ordinary_prose_keeps_its_words(language):
    changed = [(text, hooks.redact_secrets(text)) for text in ORDINARY[language] if hooks.redact_secrets(text) != text]
    assert changed == []


@pytest.mark.skipif(not hasattr(toolserver, "build_repository"), reason="no store builder in this build")
@pytest.mark.parametrize("language", BETWEEN)
def test_words_between_the_password_and_its_value(tmp_path, language):
    lines, hidden, rng = [], [], rng_of("between", language)
    for sentence in BETWEEN[language]:
        given = between_values(rng)
        lines.append(sentence.format(**given))
        hidden += [given[name] for name in given if "{" + name + "}" in sentence]
    record = stored_record(tmp_path, "\n".join(lines))
    stored = json.dumps(record, ensure_ascii=False).lower()
    assert [value for value in hidden if value.lower() in stored] == [], record
    [task] = record["key_points"]
    assert [s for s in BETWEEN[language] if s[:s.index("{")] not in task] == [], task


# Per language: "at the moment", "from today on" and the like between the
# password word and its value, and a copula after the value (입니다, です);
# the same phrases before words stay whole, as do a year after a preposition
# of time and a password's short name that is a file's in a path.
MOMENTS = {
    "en": ["the password is at the moment {l}", "the password right now is {s}"],
    "pt": ["a senha neste momento é {l}"],
    "es": ["la contraseña en este momento es {l}", "la contraseña ahora mismo es {s}"],
    "fr": ["le mot de passe est en ce moment {l}"],
    "de": ["das Passwort ist zurzeit {l}", "das Passwort ist zur Zeit {s}"],
    "it": ["la password al momento è {l}"],
    "nl": ["het wachtwoord is op dit moment {l}"],
    "pl": ["hasło w tej chwili to {l}"],
    "tr": ["wifi şifresi şu anda {l}"],
    "ru": ["пароль на данный момент {s}", "пароль в данный момент {l}"],
    "ar": ["كلمة السر منذ اليوم {s}"],
    "hi": ["पासवर्ड आज से {s} है", "पासवर्ड इस समय {l} है"],
    "ja": ["パスワードは今 {l} です"],
    "ko": ["와이파이 비밀번호는 현재 {l} 입니다"],
    "zh": ["密码目前是 {l}"],
}
ORDINARY_NEAR_VALUES = [
    "the password at the moment is stored in the vault", "the password is at the moment unavailable",
    "le mot de passe est en ce moment bloqué", "la contraseña en este momento es obligatoria", "şifre şu anda geçersiz",
    "비밀번호는 현재 사용할 수 없습니다", "パスワードは今 変更中 です", "das Passwort ist zurzeit gesperrt",
    "пароль на данный момент устарел", "كلمة السر منذ اليوم إلزامية", "पासवर्ड आज से ज़रूरी है",
    "het wachtwoord is op dit moment verlopen", "hasło w tej chwili jest zablokowane", "a senha neste momento é obrigatória",
    "la password al momento è scaduta", "Das Passwort ist seit 2025 gültig.", "the password since 2019 is in the vault",
    "sshpass -f ~/.pw ssh deploy@web-01", "msbuild app.sln /p:Configuration=Release /p:Platform=x64",
    # Where a value is stated, a word that says how the password is.
    "the password for the mail is currently disabled", "The password is now unavailable.", "das Passwort ist jetzt abgelaufen",
    "le mot de passe est maintenant obligatoire", "la password da oggi è obbligatoria", "a senha continua sendo exigida",
    "het wachtwoord is sinds gisteren geblokkeerd", "la contraseña desde hoy es obligatoria", "hasło teraz jest zablokowane",
    "the password is incorrect", "the passphrase is still mandatory", "el PIN es incorrecto",
    "credentials: username / password", "Credentials: admin / yourpassword", "I changed the password to something.",
    "The password was changed to lowercase.", "Das Passwort wurde auf Wunsch geändert",
]


@pytest.mark.skipif(not hasattr(toolserver, "build_repository"), reason="no store builder in this build")
def test_moments_between_the_password_and_its_value(tmp_path):
    rng = rng_of("moments")
    rows = [(sentence, {"l": small_letters(rng), "s": scrambled(rng)}) for sentences in MOMENTS.values() for sentence in sentences]
    record = stored_record(tmp_path, "\n".join(sentence.format(**given) for sentence, given in rows))
    stored = json.dumps(record, ensure_ascii=False).lower()
    assert [given for sentence, given in rows if any(given[k].lower() in stored for k in given if "{" + k + "}" in sentence)] == []
    [task] = record["key_points"]
    assert [s for s, _ in rows if s[:s.index("{")] not in task] == [], task


# A value alone at the end of the clause that states it, in more syntaxes:
# small letters there are the password however much they read like a word
# (few random ones do, so the grid is wide).
STATED_LETTERS = [sentence for sentences in (*BETWEEN.values(), *MOMENTS.values()) for sentence in sentences
                  if "{l}" in sentence] + ["the password is {l}", "the passphrase is: {l}", "my PIN is {l}.",
                                           "das Kennwort lautet {l}", "a senha é {l}, não compartilhe",
                                           "Credentials: admin / {l}", "root / {l}", "set the password to {l}",
                                           "the password was changed to {l}.", "Das Passwort wurde auf {l} geändert.",
                                           "le mot de passe a été changé en {l}"]


def test_small_letters_stated_as_the_password():
    rng = rng_of("stated letters")
    cases = [(sentence, small_letters(rng, range(8, 17))) for sentence in STATED_LETTERS for _ in range(400)]
    texts = [(sentence.format(l=value), value) for sentence, value in sampled(cases, 4000, seed=5)]
    assert [text for text, value in texts if value in hooks.redact_secrets(text)] == []


def test_words_near_a_value_s_place_stay():
    assert [line for line in ORDINARY_NEAR_VALUES if hooks.redact_secrets(line) != line] == []
