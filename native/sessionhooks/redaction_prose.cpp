// Passwords stated in prose, in the languages the product reads: a word of
// the password class (password, passphrase, passcode, PIN, recovery and
// backup codes, credentials, and their kin in each language, inflected or
// ending a compound), then the value, however the sentence joins them: a
// copula or a verb of naming in the language's word order, punctuation,
// quotes, the particles of scripts written without spaces, a few words or a
// sentence later.
//
// The value is judged by its shape. What no ordinary sentence holds (letters
// and digits in random turns, symbols inside a word) is taken anywhere in
// the window; what a sentence may hold as a count or a name (digits alone,
// a word and a number, a quoted phrase) only where the sentence joins it to
// the password word. Words, numbers with units, dates, versions, addresses,
// paths and code stay.
#include "sessionhooks/redaction.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace kvl::hooks::redaction {

namespace {

struct ProseWord {
    const char32_t *word;  // lower case
    bool credentials;      // names a user and a password together
    bool compound;         // may end a longer word (adminpassword, Datenbankpasswort)
};

// Words of one piece: matched at a word's end, before at most MAX_SUFFIX
// letters of inflection (passwords, Passworts, şifremi, пароля, 비밀번호는).
const ProseWord WORDS[] = {
    // en
    {U"password", false, true}, {U"passphrase", false, true},
    {U"passcode", false, true}, {U"pincode", false, false}, {U"credentials", true, false},
    {U"creds", true, false}, {U"login", true, false}, {U"pw", false, false}, {U"pwd", false, false},
    // misspelt and clipped (pasword, passowrd, pword)
    {U"pasword", false, true}, {U"passowrd", false, true}, {U"passwrod", false, true}, {U"pssword", false, true},
    {U"paswd", false, false}, {U"pword", false, false},
    // pt, es
    {U"senha", false, true}, {U"credenciais", true, false}, {U"contraseña", false, true},
    {U"contrasena", false, true}, {U"contrasenia", false, true}, {U"clave", false, false}, {U"credenciales", true, false},
    // fr
    {U"mdp", false, false}, {U"motdepasse", false, false}, {U"digicode", false, false}, {U"identifiants", true, false},
    // de
    {U"passwort", false, true}, {U"passwört", false, true}, {U"kennwort", false, true}, {U"kennwört", false, true},
    {U"paswort", false, true}, {U"geheimzahl", false, true}, {U"wiederherstellungscode", false, true}, {U"sicherungscode", false, true},
    {U"zugangscode", false, true}, {U"zugangsdaten", true, true}, {U"anmeldedaten", true, true},
    // it
    {U"credenziali", true, false},
    // nl
    {U"wachtwoord", false, true}, {U"wachtw", false, false}, {U"ww", false, false}, {U"wachtzin", false, true}, {U"herstelcode", false, true},
    {U"inloggegevens", true, false},
    // pl
    {U"hasł", false, false}, {U"haśl", false, false}, {U"haseł", false, false}, {U"hasl", false, false},
    {U"hasel", false, false}, {U"hasełk", false, false}, {U"haselk", false, false},
    // tr
    {U"şifre", false, false}, {U"sifre", false, false}, {U"parola", false, false},
    // ru
    {U"парол", false, true}, {U"пинкод", false, false}, {U"пассворд", false, true}, {U"пасворд", false, true},
    // hi
    {U"पासवर्ड", false, true}, {U"ओटीपी", false, false}, {U"पासकोड", false, false}, {U"पिन", false, false}, {U"कूटशब्द", false, false}, {U"क्रेडेंशियल", true, false},
    // ko (spaced; particles join the word)
    {U"비밀번호", false, true}, {U"패스워드", false, true}, {U"암호", false, false}, {U"핀번호", false, false},
    {U"패스코드", false, false}, {U"비번", false, false},
    // ar: the loanword, also after the article and "and" (الباسورد)
    {U"باسورد", false, true}, {U"باسوورد", false, true},
};

// Words of several pieces (mot de passe, recovery code, كلمة المرور), matched
// at a word's start, or after a letter or two joined to the first piece
// (Arabic joins "and" and "with" so: وكلمة المرور).
const ProseWord PHRASES[] = {
    {U"pin code", false, false}, {U"pin number", false, false}, {U"pin-code", false, false},
    {U"recovery code", false, false},
    {U"recovery key", false, false}, {U"recovery phrase", false, false}, {U"backup code", false, false},
    {U"security code", false, false}, {U"access code", false, false}, {U"login details", true, false},
    {U"palavra-passe", false, false}, {U"palavra passe", false, false}, {U"código pin", false, false},
    {U"código de acesso", false, false}, {U"código de recuperação", false, false},
    {U"códigos de recuperação", false, false}, {U"código de backup", false, false}, {U"códigos de backup", false, false},
    {U"frase-senha", false, false}, {U"frase secreta", false, false}, {U"código de respaldo", false, false},
    {U"código de acceso", false, false}, {U"código de recuperación", false, false},
    {U"códigos de respaldo", false, false}, {U"mot de passe", false, false}, {U"mots de passe", false, false},
    {U"mot-de-passe", false, false}, {U"code pin", false, false}, {U"code secret", false, false},
    {U"code d'accès", false, false}, {U"phrase secrète", false, false}, {U"phrase de passe", false, false},
    {U"code de récupération", false, false}, {U"codes de récupération", false, false},
    {U"code de secours", false, false}, {U"codes de secours", false, false}, {U"backup-code", false, false},
    {U"parola d'ordine", false, false}, {U"parola d’ordine", false, false}, {U"codice pin", false, false},
    {U"codice di recupero", false, false}, {U"codici di backup", false, false}, {U"codice di accesso", false, false},
    {U"back-upcode", false, false}, {U"toegangscode", false, false}, {U"erişim kodu", false, false},
    {U"kod pin", false, false}, {U"kod dostępu", false, false}, {U"kod odzyskiwania", false, false},
    {U"kody zapasowe", false, false}, {U"dane logowania", true, false}, {U"dane dostępowe", true, false},
    {U"pin kodu", false, false}, {U"kurtarma kodu", false, false}, {U"yedek kod", false, false},
    {U"kimlik bilgileri", true, false}, {U"giriş bilgileri", true, false},
    {U"пин-код", false, false}, {U"код доступа", false, false}, {U"код восстановления", false, false},
    {U"резервные коды", false, false}, {U"кодовая фраза", false, false}, {U"учетные данные", true, false},
    {U"учётные данные", true, false},
    {U"كلمة المرور", false, false}, {U"كلمة السر", false, false}, {U"كلمة مرور", false, false},
    {U"الرقم السري", false, false}, {U"رمز المرور", false, false}, {U"رمز الدخول", false, false},
    {U"رمز الاسترداد", false, false}, {U"بيانات الاعتماد", true, false}, {U"بيانات الدخول", true, false},
    {U"رموز النسخ الاحتياطي", false, false}, {U"رمز pin", false, false},
    {U"पिन कोड", false, false}, {U"रिकवरी कोड", false, false}, {U"बैकअप कोड", false, false},
    {U"핀 번호", false, false}, {U"복구 코드", false, false}, {U"백업 코드", false, false},
    {U"자격 증명", true, false}, {U"로그인 정보", true, false},
};

// Words of scripts written without spaces, found anywhere in a run.
const ProseWord RUN_WORDS[] = {
    {U"密码", false, false},     {U"密碼", false, false},     {U"口令", false, false},     {U"恢复码", false, false},
    {U"恢復碼", false, false},   {U"备用码", false, false},   {U"備用碼", false, false},   {U"凭据", true, false},
    {U"暗码", false, false},     {U"暗碼", false, false},
    {U"憑據", true, false},      {U"凭证", true, false},      {U"憑證", true, false},      {U"登录信息", true, false},
    {U"パスワード", false, false}, {U"暗証番号", false, false}, {U"パスコード", false, false},
    {U"パスフレーズ", false, false}, {U"リカバリーコード", false, false}, {U"バックアップコード", false, false},
    {U"復旧コード", false, false}, {U"認証情報", true, false},  {U"ログイン情報", true, false},
    {U"パス", false, false},
    // codes that open or prove (verification, unlock, door codes) and the watchword
    {U"認証コード", false, false}, {U"確認コード", false, false}, {U"解除コード", false, false},
    {U"解錠コード", false, false}, {U"暗証コード", false, false}, {U"セキュリティコード", false, false},
    {U"ドアのコード", false, false}, {U"玄関のコード", false, false}, {U"認証番号", false, false},
    {U"合言葉", false, false},
    {U"验证码", false, false}, {U"驗證碼", false, false}, {U"校验码", false, false}, {U"校驗碼", false, false},
    {U"开锁码", false, false}, {U"開鎖碼", false, false}, {U"解锁码", false, false}, {U"解鎖碼", false, false},
    {U"门禁码", false, false}, {U"門禁碼", false, false}, {U"动态码", false, false}, {U"動態碼", false, false},
    {U"确认码", false, false}, {U"確認碼", false, false}, {U"认证码", false, false}, {U"認證碼", false, false},
    {U"安全码", false, false}, {U"安全碼", false, false}, {U"授权码", false, false}, {U"授權碼", false, false},
    {U"提取码", false, false}, {U"提取碼", false, false},
};

// Words for a code or a key, which name a secret only where what they open
// or prove is said next to them (door code, código de la puerta, Türcode,
// код от двери, 인증번호); alone they are a program's text (the code is in
// main.py) or a key of a table. Those of scripts with cases take no
// inflection but the forms listed (codec, coder are other words).
const char32_t *const CODE_WORDS[] = {
    U"code", U"codes", U"combination", U"combo", U"código", U"codigo", U"códigos", U"codice", U"codici",
    U"clé", U"cle", U"chiave", U"schlüssel", U"sleutel", U"klucz", U"kod", U"kodu", U"kody", U"kodem",
    U"kodum", U"kodun", U"anahtar", U"anahtarı",
    U"код", U"ключ", U"कोड", U"كود", U"الكود", U"رمز", U"الرمز", U"코드", U"번호",
};
// What a code opens or proves, by the start of the word that says it.
const char32_t *const ACCESS_STEMS[] = {
    U"door", U"gate", U"garage", U"unlock", U"verif", U"confirmation", U"2fa", U"mfa", U"otp", U"totp", U"sms",
    U"wifi", U"wi-fi", U"wlan", U"alarm", U"allarm", U"keypad", U"padlock", U"lockbox", U"locker", U"one-time", U"intercom",
    U"authenticat", U"porta", U"portão", U"portao", U"portón", U"porton", U"puerta", U"portail", U"porte",
    U"garagem", U"garaje", U"desbloque", U"déverrouill", U"deverrouill", U"sblocc", U"ontgrendel", U"entsperr",
    U"verificação", U"verificacao", U"verificación", U"verificacion", U"vérification", U"verifica",
    U"verifizierung", U"verificatie", U"confirmação", U"confirmacao", U"confirmación", U"confirmacion",
    U"conferma", U"bestätigung", U"bevestiging", U"cofre", U"caja", U"coffre", U"cassaforte", U"tresor", U"kluis",
    U"candado", U"cadeado", U"cadenas", U"lucchett", U"immeuble", U"interfone", U"interphone", U"citofono",
    U"portero", U"cancell", U"deur", U"poort", U"tür", U"haustür", U"drzwi", U"bram", U"furtk", U"odblokow",
    U"weryfikac", U"potwierdz", U"sejf", U"kłódk", U"domofon", U"kapı", U"kapi", U"garaj", U"kilid", U"kilit",
    U"doğrulama", U"dogrulama", U"onay", U"kasa",
    U"двер", U"ворот", U"гараж", U"домофон", U"подтвержд", U"разблокир", U"сигнализац", U"сейф", U"вайфа",
    U"замк", U"смс", U"الباب", U"باب", U"البوابة", U"التحقق", U"تحقق", U"القفل", U"قفل", U"التأكيد", U"تأكيد",
    U"الإنذار", U"التفعيل", U"الواي", U"दरवाज", U"गेट", U"अनलॉक", U"वेरिफिकेशन", U"सत्यापन", U"अलार्म",
    U"ओटीपी", U"वाईफाई", U"लॉकर", U"인증", U"잠금", U"도어락", U"현관", U"보안", U"확인", U"와이파이", U"금고",
};
// Words around a code word read for what it opens.
constexpr int ACCESS_REACH = 4;

// What marks a passphrase word (passphrase, frase de contraseña, wachtzin,
// кодовая фраза): its value is a run of plain words.
const char32_t *const PHRASE_MARKS[] = {U"phrase", U"frase", U"wachtzin", U"фраз", U"フレーズ", U"عبارة"};
// Words of a clause that says something of the password (is stored in the
// vault, is too short, what the user typed) and that a passphrase of
// random words seldom holds: articles, prepositions, conjunctions,
// pronouns, negations, adverbs of degree and time.
const char32_t *const CLAUSE_WORDS[] = {
    U"the", U"a", U"an", U"in", U"on", U"at", U"to", U"of", U"for", U"with", U"by", U"from", U"as", U"is", U"are",
    U"was", U"were", U"be", U"been", U"not", U"no", U"never", U"always", U"also", U"still", U"now", U"then",
    U"only", U"just", U"too", U"very", U"so", U"and", U"or", U"but", U"if", U"what", U"which", U"who", U"that",
    U"this", U"these", U"those", U"it", U"its", U"your", U"my", U"our", U"their", U"when", U"where", U"how",
    U"than", U"same", U"more", U"less", U"much", U"quite", U"rather", U"enough", U"again", U"yet", U"any", U"all",
    U"every", U"each", U"once", U"twice", U"after", U"before", U"behind", U"over", U"under", U"across", U"during",
    U"per", U"via", U"into", U"out", U"off", U"up", U"down", U"minimum", U"maximum", U"last", U"next",
    U"set", U"reset", U"shown", U"sent", U"hidden", U"given", U"taken", U"known", U"seen", U"written", U"chosen",
    U"kept", U"made", U"built", U"held", U"told", U"found", U"left", U"lost", U"put", U"read", U"done",
    U"cada", U"chaque", U"jeden", U"jede", U"jedes", U"elke", U"ogni", U"jamais", U"nunca", U"mai", U"nie",
    U"niemals", U"immer", U"toujours", U"siempre", U"sempre", U"altijd", U"nulle", U"part", U"après", U"avant",
    U"stata", U"stato", U"sido", U"été", U"worden", U"wurde", U"geworden", U"было", U"был", U"была",
    U"o", U"os", U"as", U"de", U"do", U"da", U"dos", U"das", U"em", U"no", U"na", U"e", U"ou", U"que", U"um", U"uma",
    U"para", U"por", U"com", U"não", U"muito", U"el", U"la", U"los", U"las", U"del", U"en", U"y", U"un", U"una",
    U"con", U"muy", U"le", U"les", U"du", U"des", U"et", U"pour", U"par", U"avec", U"ne", U"pas", U"très",
    U"dans", U"sur", U"der", U"die", U"den", U"dem", U"ein", U"eine", U"und", U"oder", U"im", U"mit", U"für",
    U"von", U"zu", U"nicht", U"sehr", U"auf", U"il", U"lo", U"gli", U"di", U"della", U"che", U"per", U"non",
    U"molto", U"het", U"een", U"op", U"met", U"voor", U"van", U"te", U"niet", U"zeer", U"w", U"z", U"nie",
    U"jest", U"ve", U"ile", U"bir", U"bu", U"için", U"çok", U"değil", U"и", U"в", U"с", U"по", U"для", U"не",
    U"очень", U"из", U"от", U"к",
};
// The endings of past participles (stored, changé, cambiada, cambiata).
const char32_t *const PARTICIPLE_ENDINGS[] = {U"ed", U"é", U"ée", U"ado", U"ada", U"ato", U"ata", U"ito", U"ita", U"ido", U"ida"};
constexpr int MIN_PHRASE_WORDS = 3, MAX_PHRASE_WORDS = 8;
// Small letters given with no joining word are judged from this length on.
constexpr Py_ssize_t BARE_LETTERS = 8;

// Words that join the password word to its value: copulas and verbs of
// naming (is, lautet, c'est), and the words that lead to the new value of a
// change (set to, changé en, geändert auf, сменил на).
const char32_t *const JOINERS[] = {
    U"is", U"was", U"are", U"be", U"becomes", U"became", U"equals", U"to", U"reads", U"it's", U"it’s",
    U"é", U"são", U"era", U"será", U"foi", U"seja", U"para", U"como", U"fica", U"vale",
    U"es", U"son", U"fue", U"sea", U"por", U"queda", U"siendo", U"sendo", U"permanece", U"rimane",
    U"est", U"sont", U"était", U"sera", U"c'est", U"c’est", U"en", U"à", U"vaut", U"devient", U"reste",
    U"ist", U"sind", U"lautet", U"lautete", U"war", U"wird", U"auf", U"zu", U"heißt", U"bleibt",
    U"è", U"e'", U"sono", U"sarà", U"diventa", U"resta",
    U"wordt", U"zijn", U"waren", U"luidt", U"naar", U"op", U"blijft",
    U"to", U"jest", U"są", U"był", U"była", U"było", U"będzie", U"brzmi", U"na", U"wynosi",
    U"ise", U"şu", U"olarak",
    U"это", U"был", U"была", U"было", U"будет", U"на", U"является", U"стал", U"стала",
    U"هي", U"هو", U"كانت", U"كان", U"إلى", U"الى", U"أصبحت", U"ستكون",
    U"है", U"हैं", U"था", U"थी", U"होगा", U"को", U"बदलकर", U"रूप",
};

// Verbs that answer a prompt for the password with its value (when it asks
// for the password, enter x).
const char32_t *const ANSWER_VERBS[] = {U"type", U"enter", U"paste", U"answer", U"input", U"use", U"tippe", U"gib"};

// Joining words that lead toward a new value as prepositions do.
const char32_t *const TOWARD_JOINERS[] = {
    U"to", U"para", U"por", U"en", U"à", U"auf", U"zu", U"naar", U"op", U"na", U"на", U"إلى", U"الى", U"को", U"olarak",
};

// Words read after a PIN word for what it belongs to (de la carte bancaire).
constexpr int PIN_REACH = 4;
// What names a PIN inside a password word.
const char32_t *const PIN_WORDS[] = {U"pin", U"puk", U"пин", U"पिन", U"핀", U"الرقم السري", U"暗証番号", U"geheimzahl"};

const char32_t *const NOUN_SHORT_FORMS[] = {U"pin", U"pass", U"passwd", U"contra", U"пасс"};

// Words that make the next one a noun (my pin, il pin, o pass).
const char32_t *const DETERMINERS[] = {
    U"the", U"my", U"your", U"his", U"her", U"our", U"their", U"its", U"this", U"that", U"new", U"old",
    U"il", U"lo", U"la", U"le", U"mio", U"mia", U"tuo", U"tua", U"suo", U"sua", U"del", U"nuovo",
    U"el", U"mi", U"tu", U"su", U"o", U"a", U"meu", U"minha", U"seu", U"teu", U"do", U"da", U"novo",
    U"mon", U"ma", U"ton", U"ta", U"son", U"sa", U"du", U"de", U"nouveau",
    U"mein", U"meine", U"dein", U"deine", U"sein", U"seine", U"ihr", U"ihre", U"der", U"die", U"das", U"den",
    U"dem", U"neue", U"neuer", U"het", U"mijn", U"jouw", U"zijn", U"mój", U"twój", U"nowy",
    U"мой", U"твой", U"наш", U"ваш", U"новый", U"старый",
};

// Verbs of a change or a setting, by their stem: after one, "in" or "a"
// lead to the new value (cambiata in, impostata a, wurde in ... geändert).
const char32_t *const CHANGE_STEMS[] = {
    U"chang", U"set", U"reset", U"updat", U"cambi", U"impost", U"modific", U"alter", U"mud",
    U"troc", U"defin", U"redefin", U"establec", U"modifi", U"réinitialis", U"geänder",
    U"geander", U"gesetzt", U"zurückgesetzt", U"veranderd", U"gewijzigd", U"ingesteld", U"zmien", U"ustaw",
    U"değiştir", U"degistir", U"ayarla", U"belirle", U"измен", U"смен", U"установ", U"поменя",
};
// Prepositions that lead to a new value only after a verb of change: they
// also place a time (in 2024, en 2019), so a year after them is not taken.
const char32_t *const CHANGE_PREPOSITIONS[] = {U"in", U"a", U"into", U"ad", U"em", U"en"};
// Verbs of replacing, after which the word of the agent leads to the new
// value (remplacé par, replaced with); after another verb it names who
// changed it (changé par l'admin).
const char32_t *const REPLACE_STEMS[] = {
    U"replac", U"remplac", U"sostitu", U"substitu", U"sustitu", U"ersetz", U"vervang", U"zastąp", U"замен",
};
const char32_t *const REPLACE_PREPOSITIONS[] = {
    U"by", U"with", U"par", U"da", U"por", U"con", U"durch", U"door", U"przez", U"met",
};

// Copulas said after the value (X है, X idi).
const char32_t *const CLOSING_COPULAS[] = {U"है", U"था", U"थी", U"idi", U"dir", U"dır", U"olsun", U"oldu", U"입니다", U"이에요",
                                           U"예요", U"이야", U"였습니다", U"이었습니다", U"です", U"でした", U"だ", U"である"};

// Accounts that systems and images ship with, given with their password as a pair.
const char32_t *const SHIPPED_ACCOUNTS[] = {U"root", U"admin", U"administrator", U"sa", U"postgres", U"ubuntu", U"pi",
                                            U"guest", U"oracle", U"sysadmin", U"superuser", U"ec2-user", U"elastic",
                                            U"neo4j", U"mysql", U"vagrant", U"debian", U"centos", U"kali"};

// Words of time that stand between the password word and its value and
// leave it as joined as before (the password is now, пароль теперь, das
// Passwort ist seit gestern, şifre artık): adverbs, and the days they name.
const char32_t *const TIME_WORDS[] = {
    U"now", U"still", U"currently", U"already", U"again", U"today", U"yesterday", U"tomorrow", U"temporarily",
    U"presently", U"meanwhile", U"jetzt", U"nun", U"noch", U"immer", U"derzeit", U"aktuell", U"momentan", U"heute",
    U"gestern", U"morgen", U"vorerst", U"vorübergehend", U"maintenant", U"désormais", U"toujours", U"actuellement",
    U"encore", U"aujourd'hui", U"aujourd’hui", U"hier", U"demain", U"ahora", U"todavía", U"todavia", U"aún", U"aun",
    U"actualmente", U"hoy", U"ayer", U"mañana", U"sigue", U"continúa", U"agora", U"ainda", U"atualmente", U"hoje",
    U"ontem", U"amanhã", U"continua", U"segue", U"ora", U"adesso", U"ancora", U"attualmente", U"oggi", U"ieri",
    U"domani", U"nu", U"nog", U"steeds", U"momenteel", U"vandaag", U"gisteren", U"teraz", U"nadal", U"obecnie",
    U"dziś", U"dzisiaj", U"wczoraj", U"jutro", U"już", U"wciąż", U"теперь", U"сейчас", U"пока", U"уже", U"всё",
    U"еще", U"ещё", U"сегодня", U"вчера", U"завтра", U"временно", U"artık", U"artik", U"şimdi", U"simdi", U"hâlâ",
    U"hala", U"halen", U"bugün", U"dün", U"düne", U"bugünden", U"الآن", U"حاليا", U"حاليًا", U"اليوم", U"अब", U"अभी",
    U"आज", U"이제", U"지금", U"현재", U"오늘",
    // The nouns of "at the moment" and "from today on" in each language
    // (en ce moment, şu anda, w tej chwili, на данный момент, इस समय, 오늘부터).
    U"moment", U"momento", U"chwili", U"anda", U"zeit", U"zurzeit", U"момент", U"समय", U"الحالي", U"오늘부터",
    U"지금은", U"현재는", U"이제는",
};
// Prepositions that lead to a word of time (until yesterday, seit gestern,
// fino a ieri, as of today), transparent only before one.
const char32_t *const TIME_PREPOSITIONS[] = {
    U"until", U"till", U"since", U"as", U"of", U"from", U"seit", U"ab", U"bis", U"hasta", U"desde", U"fino", U"a",
    U"jusqu'à", U"jusqu’à", U"depuis", U"dès", U"até", U"da", U"sinds", U"tot", U"vanaf", U"od", U"do", U"с", U"до",
    U"со",
    // and what stands before the noun of a moment (at the, en ce, al, in
    // questo, op dit, w tej, zur, şu, в данный, في الوقت, इस).
    U"at", U"the", U"this", U"right", U"en", U"ce", U"este", U"neste", U"nesse", U"al", U"in", U"questo", U"op", U"dit",
    U"w", U"tej", U"zur", U"şu", U"su", U"в", U"на", U"данный", U"этот", U"منذ", U"في", U"الوقت", U"इस",
};
const char32_t *const TIME_POSTPOSITIONS[] = {U"kadar", U"itibaren", U"beri", U"ago", U"назад", U"से", U"तक"};

// Words that say how a password is (required, expired, abgelaufen,
// obbligatoria, zablokowane), by their stems: what a sentence that states no
// value ends on where a stated one stands. Read in small letters a-z only
// (others are no chosen letters), with an ending of up to MAX_SUFFIX letters
// and after a negation (unknown, incorrect, nieaktywne, ongeldig).
const char32_t *const STATE_STEMS[] = {
    // en
    U"requir", U"mandator", U"optional", U"availab", U"disabl", U"enabl", U"expir", U"valid", U"correct", U"chang",
    U"outdat", U"obsolet", U"deprecat", U"temporar", U"permanent", U"compromis", U"encrypt", U"forgott", U"known",
    U"different", U"locked", U"block", U"accept", U"reject", U"missing", U"usable", U"readab", U"generat", U"rotat",
    U"revok", U"suspend", U"pending", U"verifi", U"protect", U"hidden", U"visib", U"shared", U"leaked", U"exposed",
    U"hashed", U"secure", U"accessib", U"restrict", U"confidential", U"assign", U"configur", U"necessar", U"redact",
    U"masked", U"hardcod", U"working", U"broken", U"identical", U"reused", U"truncat", U"corrupt", U"activ",
    U"stored", U"saved", U"updat", U"recogni", U"refused", U"denied", U"approved", U"forbidden", U"prohibit",
    U"allowed", U"permitted", U"support", U"ignored", U"sufficient", U"acceptab", U"complian", U"enforc",
    U"effective", U"defined", U"specified", U"provided", U"mismatch", U"matching", U"accurate", U"plaintext",
    U"misplaced", U"written", U"guessable", U"cracked", U"something", U"anything", U"everything", U"whatever",
    U"lowercase", U"uppercase",
    // it
    U"obbligatori", U"necessari", U"richiest", U"scadut", U"bloccat", U"sbloccat", U"disabilitat", U"abilitat",
    U"disattivat", U"attivat", U"disponibil", U"sbagliat", U"corrett", U"errat", U"divers", U"temporane", U"cambiat",
    U"modificat", U"cifrat", U"criptat", U"nascost", U"visibil", U"sconosciut", U"compromess", U"impostat",
    U"aggiornat", U"sospes", U"revocat", U"provvisori", U"riservat", U"protett", U"condivis", U"salvat",
    U"memorizzat", U"dimenticat", U"perdut", U"rubat", U"trapelat", U"sicur",
    // es, pt
    U"obligatori", U"obrigatori", U"necesari", U"requerid", U"exigid", U"caducad", U"vencid", U"expirad",
    U"bloquead", U"desbloquead", U"deshabilitad", U"desabilitad", U"habilitad", U"desactivad", U"desativad",
    U"activad", U"ativad", U"disponib", U"incorret", U"corret", U"equivocad", U"errad", U"distint", U"diferent",
    U"temporal", U"temporari", U"cambiad", U"alterad", U"modificad", U"trocad", U"cifrad", U"encriptad",
    U"criptografad", U"ocult", U"desconocid", U"desconhecid", U"comprometid", U"establecid", U"definid",
    U"actualizad", U"atualizad", U"suspendid", U"suspens", U"revocad", U"revogad", U"provisional", U"provisori",
    U"reservad", U"protegid", U"compartid", U"compartilhad", U"guardad", U"olvidad", U"esquecid", U"perdid",
    U"robad", U"roubad", U"filtrad", U"vazad", U"segur",
    // fr
    U"obligatoir", U"necessair", U"expire", U"bloque", U"debloque", U"desactive", U"indisponib", U"errone",
    U"temporair", U"modifie", U"chiffre", U"inconnu", U"suspendu", U"revoque", U"provisoir", U"reserve", U"protege",
    U"partage", U"enregistre", U"oublie", U"perime",
    // de
    U"erforderlich", U"notwendig", U"gesperrt", U"entsperrt", U"abgelaufen", U"deaktiviert", U"aktiviert",
    U"falsch", U"richtig", U"anders", U"bekannt", U"verschluesselt", U"geaendert", U"veraltet", U"vorlaeufig",
    U"temporaer", U"geheim", U"gesetzt", U"hinterlegt", U"gespeichert", U"versteckt", U"sichtbar",
    U"kompromittiert", U"zurueckgesetzt", U"verschieden", U"vorhanden", U"korrekt", U"vergeben", U"abgelehnt",
    U"akzeptiert", U"festgelegt", U"gesichert", U"aktualisiert", U"widerrufen", U"identisch", U"sicher",
    U"verloren", U"vergessen", U"verfuegbar", U"gueltig", U"gestohlen", U"geknackt", U"gehackt",
    // nl
    U"verplicht", U"vereist", U"noodzakelijk", U"verlopen", U"geblokkeerd", U"gedeblokkeerd", U"vergrendeld",
    U"ontgrendeld", U"uitgeschakeld", U"ingeschakeld", U"gedeactiveerd", U"geactiveerd", U"beschikbaar", U"juist",
    U"verkeerd", U"tijdelijk", U"gewijzigd", U"veranderd", U"geldig", U"versleuteld", U"verborgen", U"zichtbaar",
    U"bekend", U"gecompromitteerd", U"ingesteld", U"bijgewerkt", U"ingetrokken", U"verouderd", U"beveiligd",
    U"gedeeld", U"opgeslagen", U"gelekt", U"uitgelekt", U"vergeten", U"kwijtgeraakt", U"gestolen", U"gekraakt",
    U"veilig",
    // pl
    U"wymagan", U"zablokowan", U"odblokowan", U"aktywn", U"poprawn", U"tymczasow", U"zmienion", U"zaszyfrowan",
    U"ukryt", U"widoczn", U"nieznan", U"ustawion", U"zaktualizowan", U"chronion", U"zapisan", U"zapomnian",
    U"zresetowan", U"wygasn", U"zgubion", U"skradzion", U"ukradzion", U"bezpieczn",
    // tr
    U"kilitlen", U"engellen", U"degistiril",
};
// Negations before a stem of state.
const char32_t *const NEGATIONS[] = {U"un", U"in", U"im", U"il", U"ir", U"non", U"nie", U"on", U"des", U"dis"};
// Words for a watchword, whose value is a word of prose by its nature (la
// parola d'ordine di oggi è pazienza): only random letters are taken there.
const char32_t *const WATCHWORDS[] = {U"parola d'ordine", U"parola d’ordine", U"合言葉"};

// Codes given as a list (backup codes, Notfallcodes, коды восстановления):
// the word for codes, by its end, and the words of their kind beside it.
const char32_t *const CODE_PLURALS[] = {U"codes", U"codici", U"códigos", U"codigos", U"коды", U"кодов", U"kody", U"kodlar",
                                        U"kodları", U"kodlari", U"رموز", U"कोड", U"코드", U"번호"};
const char32_t *const CODE_KINDS[] = {
    U"backup", U"back-up", U"recovery", U"scratch", U"emergency", U"one-time", U"single-use", U"single use", U"2fa", U"mfa",
    U"two-factor", U"notfall", U"wiederherstellung", U"sicherung", U"secours", U"récupération", U"recuperation",
    U"respaldo", U"recuperación", U"recuperacion", U"recuperação", U"recuperacao", U"recupero", U"emergenza",
    U"herstel", U"nood", U"zapasow", U"odzyskiw", U"awaryjn", U"yedek", U"kurtarma", U"резервн", U"восстановлен",
    U"аварийн", U"الاحتياطي", U"الاسترداد", U"बैकअप", U"रिकवरी", U"백업", U"복구",
};
// Names of such lists in scripts written without spaces.
const char32_t *const RUN_CODE_LISTS[] = {U"备用码", U"備用碼", U"恢复码", U"恢復碼", U"バックアップコード", U"リカバリーコード",
                                          U"復旧コード"};
// Codes of a list read at most.
constexpr int MAX_LISTED_CODES = 64;

// Words that make the password word the role of a value named by the verb
// after it (als Passwort verwende ich ..., como senha uso ...).
const char32_t *const AS_WORDS[] = {U"as", U"als", U"como", U"comme", U"come", U"jako", U"как"};

// Units that a count written against its digits names (8文字, 6位, 12자).
const char32_t COUNT_UNITS[] = U"位个個年月日天次字文桁回分秒时時개자년월일회분초시";
// Units that a count written before them names (4096 characters long, 32 Zeichen).
const char32_t *const UNIT_WORDS[] = {
    U"characters", U"chars", U"bytes", U"bits", U"digits", U"letters", U"symbols", U"words", U"seconds", U"secs",
    U"minutes", U"hours", U"days", U"weeks", U"months", U"years", U"ms", U"times", U"attempts", U"tries",
    U"caracteres", U"caractères", U"dígitos", U"chiffres", U"zeichen", U"stellen", U"ziffern", U"caratteri",
    U"cifre", U"tekens", U"cijfers", U"znaków", U"cyfr", U"karakter", U"hane", U"символов", U"цифр", U"байт",
};

// Counts written in words before a unit (twelve characters).
const char32_t *const NUMBER_WORDS[] = {
    U"one", U"two", U"three", U"four", U"five", U"six", U"seven", U"eight", U"nine", U"ten", U"eleven", U"twelve",
    U"thirteen", U"fourteen", U"fifteen", U"sixteen", U"seventeen", U"eighteen", U"nineteen", U"twenty", U"thirty",
    U"forty", U"fifty", U"sixty", U"few", U"several", U"many", U"vier", U"sechs", U"acht", U"zehn", U"zwölf",
    U"quatre", U"huit", U"dix", U"douze", U"cuatro", U"seis", U"ocho", U"diez", U"doce",
};

constexpr Py_ssize_t MAX_SUFFIX = 4;    // inflection letters after a word
constexpr Py_ssize_t WINDOW = 240;      // characters read after the password word
constexpr int WINDOW_WORDS = 14;        // words read after it
constexpr Py_ssize_t MAX_RUN_JOINER = 12;  // characters of a joining phrase in a script without spaces
constexpr Py_ssize_t MAX_VALUE = 128;

bool is_run_script(Py_UCS4 c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xF900 && c <= 0xFAFF);
}
// A name written as code: words joined by "_" or by a small letter and a
// capital (root_pw, adminPass), or capitals alone (SSHPASS).
bool code_name(const Text &s, Py_ssize_t begin, Py_ssize_t end) {
    bool capitals = true;
    for (Py_ssize_t k = begin; k < end; ++k) {
        if ((s[k] == '_' && k > begin && k + 1 < end) || (k > begin && is_lower(s[k - 1]) && is_upper(s[k]))) return true;
        capitals &= is_upper(s[k]) || is_digit(s[k]);
    }
    return capitals && end - begin >= 5;
}
// Letters with no more than `rare_allowed` pairs that words hardly have.
bool spelled_as_word(const Text &s, Py_ssize_t begin, Py_ssize_t end, int rare_allowed) {
    int rare = 0;
    for (Py_ssize_t k = begin + 1; k < end; ++k) rare += !common_letter_pair(s[k - 1], s[k]);
    return rare <= rare_allowed;
}
// Words of names that code writes without their vowels (HttpOnly, SecStr,
// WebAuthn, McAfee).
const char *const ABBREVIATIONS[] = {"http", "str", "src", "dst", "cfg", "ctx", "msg", "pkg", "std", "tmp", "btn", "img",
                                     "svc", "mgr", "mc", "authn", "authz", "jwt", "xml", "sql", "db", "js", "ts", "ws", "tv"};
// Letters whose cases fall as no word's or name's do (ItRnlwgjjx, YpIffRW,
// aMLsIqB, MFYLRK). Names are cased in words: each piece between case steps
// is a word spelled as words are, an acronym, or a lone letter that opens
// the name before a word (iPhone, OAuth) or an acronym (iOS), or ends it
// after a word (IntelliJ). A Capitalized word, an acronym of five capitals
// or fewer (JWT, AES) and a word in capitals (EXPIRED) are names.
bool randomly_cased(const Text &s, Py_ssize_t begin, Py_ssize_t end) {
    Py_ssize_t capitals = 0;
    for (Py_ssize_t k = begin; k < end; ++k) capitals += is_upper(s[k]);
    if (capitals == 0 || (capitals == 1 && is_upper(s[begin]))) return false;
    if (capitals == end - begin) return end - begin > 5 && !(word_shaped(s, begin, end) && spelled_as_word(s, begin, end, 0));
    for (Py_ssize_t k = begin; k < end;) {
        Py_ssize_t e = hump_end(s, k, end);
        bool acronym = e - k > 1 && is_upper(s[e - 1]);
        if (e - k == 1) {
            Py_ssize_t next_end = hump_end(s, e, end);
            bool before_word = is_upper(s[e]) && is_lower(s[e + 1]);
            bool before_acronym = is_lower(s[k]) && next_end == end && end - e <= 3 && is_upper(s[end - 1]);
            bool after_word = e == end && k - begin >= 3 && is_lower(s[k - 1]);  // IntelliJ, LaTeX
            if (!(k == begin && (before_word || before_acronym)) && !after_word) return true;
        } else if (!acronym || e - k > 5) {
            std::string piece;
            for (Py_ssize_t x = k; x < e && piece.size() <= 5; ++x) piece += (char)ascii_lower(s[x]);
            bool known = false;
            for (const char *word : ABBREVIATIONS) known |= piece == word;
            // A word of two or three letters has a vowel (Wi, mac; not Yp,
            // gh); a longer one may hold a rare pair or two (Java, Postgre).
            bool vowel = false;
            for (Py_ssize_t x = k; x < e; ++x) vowel |= std::strchr("aeiouy", (int)ascii_lower(s[x])) != nullptr;
            int rare_allowed = (e - k >= 4) + (e - k >= 7);
            if (!known && ((e - k <= 3 && !vowel) || !spelled_as_word(s, k, e, rare_allowed))) return true;
        }
        k = e;
    }
    return false;
}
// A letter of a word written with spaces, its marks included.
bool is_katakana(Py_UCS4 c) { return c >= 0x30A0 && c <= 0x30FF; }
bool is_prose_letter(Py_UCS4 c) {
    if (c < 128) return is_letter(c);
    return !is_run_script(c) && (Py_UNICODE_ISALPHA(c) || is_mark(c));
}
bool ends_sentence(Py_UCS4 c) { return c == '.' || c == '!' || c == '?' || c == 0x3002 || c == 0xFF01 || c == 0xFF1F; }
bool opens_quote(Py_UCS4 c) {
    return is_quote(c) || c == 0x201C || c == 0x201E || c == 0x2018 || c == 0xAB || c == 0x300C || c == 0x300E;
}
Py_UCS4 closing_quote(Py_UCS4 open) {
    switch (open) {
        case 0x201C: case 0x201E: return 0x201D;
        case 0x2018: return 0x2019;
        case 0xAB: return 0xBB;
        case 0x300C: return 0x300D;
        case 0x300E: return 0x300F;
        default: return open;
    }
}
bool closes_quote(Py_UCS4 c) {
    return is_quote(c) || c == 0x201D || c == 0x2019 || c == 0xBB || c == 0x300D || c == 0x300F || c == 0x201C;
}
// What ends an unquoted value: white space, a quote, a script without
// spaces, full-width punctuation.
bool ends_value(Py_UCS4 c) {
    return !c || is_space(c) || closes_quote(c) || opens_quote(c) || is_run_script(c) || (c >= 0xFF00 && c <= 0xFF65) ||
           (c >= 0x3000 && c <= 0x303F) || (c >= 0xAC00 && c <= 0xD7A3);
}

Py_UCS4 lower(Py_UCS4 c) { return c < 128 ? ascii_lower(c) : Py_UNICODE_TOLOWER(c); }
// Whether c is one of the ASCII marks in `marks`.
bool among(const char *marks, Py_UCS4 c) { return c && c < 128 && std::strchr(marks, (int)c); }
// Marks that close a sentence or a clause around a value, or open one; and
// the asterisks of Markdown's emphasis around either (**Password for
// staging:** **x**).
constexpr const char *CLOSING_MARKS = ".,;:!?)]}>*";
constexpr const char *OPENING_MARKS = "([{<*";
Py_ssize_t size_of(const char32_t *word) { return (Py_ssize_t)std::char_traits<char32_t>::length(word); }

// Words by one of their letters: a table for ASCII, a map for the rest.
class WordsByLetter {
  public:
    void add(Py_UCS4 letter, const ProseWord *word) {
        (letter < 128 ? ascii_[letter] : other_[letter]).push_back(word);
    }
    const std::vector<const ProseWord *> *find(Py_UCS4 letter) const {
        if (letter < 128) return ascii_[letter].empty() ? nullptr : &ascii_[letter];
        auto found = other_.find(letter);
        return found == other_.end() ? nullptr : &found->second;
    }

  private:
    std::array<std::vector<const ProseWord *>, 128> ascii_;
    std::unordered_map<Py_UCS4, std::vector<const ProseWord *>> other_;
};

// The one-piece words by their last letter.
const WordsByLetter &words_by_last_letter() {
    static const auto table = [] {
        WordsByLetter by_letter;
        for (const ProseWord &word : WORDS) by_letter.add(word.word[size_of(word.word) - 1], &word);
        return by_letter;
    }();
    return table;
}

// The phrases by their first letter.
const WordsByLetter &phrases_by_first_letter() {
    static const auto table = [] {
        WordsByLetter by_letter;
        for (const ProseWord &phrase : PHRASES) by_letter.add(phrase.word[0], &phrase);
        return by_letter;
    }();
    return table;
}

}  // namespace

bool Scanner::matches_lower(Py_ssize_t at, const char32_t *word) const {
    for (; *word; ++word, ++at)
        if (lower(s_[at]) != (Py_UCS4)*word) return false;
    return true;
}

// The password word that begins at i: where it ends (its inflection
// included), or -1; `credentials` tells a word that names a pair.
Py_ssize_t Scanner::prose_word(Py_ssize_t i, bool &credentials) const {
    Py_UCS4 c = s_[i];
    if (is_run_script(c)) {
        for (const ProseWord &word : RUN_WORDS) {
            if ((Py_UCS4)word.word[0] != c || !matches_lower(i, word.word)) continue;
            // A word of two katakana is a piece of a longer one when katakana
            // touch it (パス of ファイルパス, a path; of パスポート, a passport).
            Py_ssize_t size = size_of(word.word);
            if (size == 2 && is_katakana(c) && (is_katakana(s_[i - 1]) || is_katakana(s_[i + 2]))) continue;
            credentials = word.credentials;
            return i + size;
        }
        return -1;
    }
    if (!is_prose_letter(c) || is_prose_letter(s_[i - 1]) || is_digit(s_[i - 1])) return -1;
    Py_ssize_t word_end = run(i, is_prose_letter);
    const auto &phrases = phrases_by_first_letter();
    for (Py_ssize_t at = i; at <= i + (c < 128 ? 0 : 2) && at < word_end; ++at) {
        const auto *found = phrases.find(lower(s_[at]));
        if (!found) continue;
        for (const ProseWord *phrase : *found) {
            Py_ssize_t size = size_of(phrase->word);
            if (!matches_lower(at, phrase->word)) continue;
            Py_ssize_t end = run(at + size, is_prose_letter);
            if (end - at - size > MAX_SUFFIX) continue;
            credentials = phrase->credentials;
            return end;
        }
    }
    // PIN, a SIM's PUK and ПИН in capitals only ("pin" is a verb of prose
    // and code), with a plural or a particle (PINs, PIN은).
    if (starts_with(i, "PIN") || starts_with(i, "PUK") || (s_[i] == 0x41F && s_[i + 1] == 0x418 && s_[i + 2] == 0x41D)) {
        bool suffix = word_end == i + 3 || (word_end == i + 4 && s_[i + 3] == 's') ||
                      (word_end <= i + 5 && s_[i + 3] >= 128);
        // A SIM's second code (PIN2, PUK2).
        if (word_end == i + 3 && s_[word_end] == '2' && !is_alnum(s_[word_end + 1])) ++word_end;
        if (suffix && !is_digit(s_[word_end])) {
            credentials = false;
            // A Turkish case ending after an apostrophe (PIN'i, PIN'im).
            Py_ssize_t ending = run(word_end + 1, is_prose_letter);
            if ((s_[word_end] == '\'' || s_[word_end] == 0x2019) && ending - word_end <= 4 && ending > word_end + 1 &&
                !is_prose_letter(s_[ending]))
                word_end = ending;
            return word_end;
        }
    }
    // Short forms that are verbs or commands too (pin the version, pass it
    // on, passwd deploy): a noun only after a determiner (my pin, il pin),
    // before a colon or before a copula (passwd is).
    auto copula_after = [&] {
        Py_ssize_t next = blanks(word_end), next_end = run(next, is_prose_letter);
        return next > word_end && joiner(next, next_end) && !one_of(next, next_end, TOWARD_JOINERS);
    };
    bool report = word_end == i + 4 && test_report(i);
    if (one_of(i, word_end, NOUN_SHORT_FORMS) && !report && (s_[word_end] == ':' || determiner_before(i) || copula_after())) {
        credentials = false;
        return word_end;
    }
    const auto &by_letter = words_by_last_letter();
    for (Py_ssize_t suffix = 0; suffix <= MAX_SUFFIX && word_end - suffix > i; ++suffix) {
        const auto *found = by_letter.find(lower(s_[word_end - suffix - 1]));
        if (!found) continue;
        for (const ProseWord *word : *found) {
            Py_ssize_t size = size_of(word->word), start = word_end - suffix - size;
            if (start < i || (start > i && !word->compound) || !matches_lower(start, word->word)) continue;
            // A short form takes no inflection (pwned is no pw), nor digits
            // glued to it (PW2Xcy, ww9Q: a value's letters).
            if (size <= 3 && word->word[0] < 128 && (suffix > 0 || is_alnum(s_[word_end]) || s_[word_end] == '*' ||
                                                     s_[word_end] == '+'))
                continue;
            credentials = word->credentials;
            return word_end;
        }
    }
    credentials = false;
    Py_ssize_t name_end = run(i, is_word);
    if (code_label(i, name_end)) return name_end;
    return access_code(i, word_end);
}

// "PASS:" opening a test's report (PASS: tests/test_x.py::test_y, PASS:
// TestParse (0.01s), PASS: build 1.2.3 (12 ms)): its first word names the
// test (a path or an id whose last part reads, a name starting "test") or
// the line ends with the time it took. Any other "PASS:" names a password.
bool Scanner::test_report(Py_ssize_t i) const {
    if (!starts_with(i, "PASS:")) return false;
    Py_ssize_t first = blanks(i + 5);
    if (first == i + 5) return false;
    Py_ssize_t first_end = run(first, [](Py_UCS4 c) { return c && !is_space(c); });
    auto id_char = [](Py_UCS4 c) { return is_alnum(c) || among("_-./:[]", c); };
    if (run(first, first_end, id_char) == first_end) {
        Py_ssize_t part = first_end, dot = -1;
        while (part > first && s_[part - 1] != '/' && s_[part - 1] != ':') {
            --part;
            if (s_[part] == '.' && dot < 0) dot = part;
        }
        bool file = dot > part && first_end - dot <= 5 && run(dot + 1, first_end, is_lower) == first_end;
        if (part > first && part < first_end && (file || value_shape(part, first_end) == Shape::Ordinary))
            return true;  // a path or a test's id
        if (file && is_letter(s_[dot - 1])) return true;
        for (const char *prefix : {"test", "Test", "check"}) {
            Py_ssize_t after = first + static_cast<Py_ssize_t>(std::strlen(prefix));
            if (starts_with(first, prefix) && (after == first_end || is_upper(s_[after]) || s_[after] == '_' ||
                                                s_[after] == '-'))
                return true;
        }
    }
    // The time it took, closing the line: (12 ms), (0.01s).
    Py_ssize_t end = run(first, [](Py_UCS4 c) { return c && c != '\n' && c != '\r'; });
    while (end > first && is_blank(s_[end - 1])) --end;
    if (end <= first || s_[end - 1] != ')') return false;
    Py_ssize_t unit = end - 1;
    while (unit > first && is_lower(s_[unit - 1])) --unit;
    if (!one_of(unit, end - 1, "ms|s|sec|secs|seconds|min", true)) return false;
    Py_ssize_t number = unit;
    while (number > first && is_blank(s_[number - 1])) --number;
    Py_ssize_t digits_start = number;
    while (digits_start > first && (is_digit(s_[digits_start - 1]) || s_[digits_start - 1] == '.')) --digits_start;
    return digits_start < number && digits_start > first && s_[digits_start - 1] == '(';
}

// A password's label written as code (DB_PASS, adminPass, root_pw, SSHPASS),
// which sentences name as they do the word, as far as the label rules count
// it a password's.
bool Scanner::code_label(Py_ssize_t begin, Py_ssize_t end) const {
    return code_name(s_, begin, end) && label_of(begin, end, false) == Label::Password;
}

// A code word at i (ending its word at `word_end`) that a word of access
// stands by: in the same word (Türcode, 인증번호), a few words before (the
// door code, दरवाजे का कोड) or after, up to what joins it to a value (the
// code for the front door is, код от двери). Where the code's name ends, or -1.
Py_ssize_t Scanner::access_code(Py_ssize_t i, Py_ssize_t word_end) const {
    Py_ssize_t start = -1;
    for (const char32_t *word : CODE_WORDS) {
        Py_ssize_t size = size_of(word);
        // Scripts without cases inflect with particles and endings (코드는, кодом).
        Py_ssize_t suffixes = word[0] < 0x400 ? 0 : MAX_SUFFIX;
        for (Py_ssize_t suffix = 0; suffix <= suffixes && start < 0; ++suffix) {
            Py_ssize_t at = word_end - suffix - size;
            if (at >= i && matches_lower(at, word)) start = at;
        }
        if (start >= 0) break;
    }
    if (start < 0) return -1;
    auto apostrophe = [](Py_UCS4 c) { return c == '\'' || c == 0x2019; };
    auto token_char = [&](Py_UCS4 c) { return is_prose_letter(c) || is_digit(c) || c == '-' || apostrophe(c); };
    // Words of access are read with their digits and hyphens (2FA, Wi-Fi),
    // and past an elided article (dell'allarme, l'alarme).
    auto of_access = [&](Py_ssize_t begin) {
        Py_ssize_t end = run(begin, token_char);
        for (Py_ssize_t at = begin; at < end; at = run(at, end, [&](Py_UCS4 c) { return !apostrophe(c); }) + 1)
            for (const char32_t *stem : ACCESS_STEMS)
                if (size_of(stem) <= end - at && matches_lower(at, stem)) return true;
        return false;
    };
    if (start > i) return of_access(i) ? word_end : -1;
    // Before: on the line, in the sentence.
    Py_ssize_t k = i;
    for (int words = 0; words < ACCESS_REACH; ++words) {
        while (k > line_ && is_blank(s_[k - 1])) --k;
        Py_ssize_t end = k;
        while (k > line_ && token_char(s_[k - 1])) --k;
        if (k == end) break;
        if (of_access(k)) return word_end;
    }
    // After: to a joining word or mark.
    k = word_end;
    for (int words = 0; words < ACCESS_REACH; ++words) {
        Py_ssize_t begin = blanks(k), end = run(begin, token_char);
        if (end == begin || joiner(begin, end)) break;
        if (of_access(begin)) return end;
        k = end;
    }
    return -1;
}

// A password word at i and the value the sentence gives it: the value's end
// once redacted, or -1. Before the label rules (`before_labels`), only a
// value in the quotes of prose after a separator (пароль: «...», Passwort:
// „...“), which those rules do not read as quotes.
Py_ssize_t Scanner::prose_secret(Py_ssize_t i, bool before_labels) {
    // Tried twice at a name's start, before and after the label rules.
    if (i != prose_word_at_) {
        prose_word_at_ = i;
        prose_word_end_ = prose_word(i, prose_credentials_);
    }
    bool credentials = prose_credentials_;
    Py_ssize_t k = prose_word_end_;
    if (k < 0 && !before_labels && starts_with(i, "PASS:") && !is_word(s_[i - 1])) {
        // A test's report names a test; a value of a password's shape right
        // after the mark is one all the same (PASS: Xk29dLq!7).
        Py_ssize_t value = blanks(i + 5), end = word_of_value(value);
        if (value == i + 5 || end == value) return -1;
        bool cased = false, digit = false, symbol = false, path = false;
        for (Py_ssize_t x = value; x < end; ++x) {
            cased |= is_lower(s_[x]) && is_upper(s_[x + 1]) && x + 1 < end;
            digit |= is_digit(s_[x]);
            symbol |= x > value && among("!#$%^&*~?@=", s_[x]);
            path |= s_[x] == '/' || s_[x] == '.';
        }
        if (path || value_shape(value, end) == Shape::Ordinary || !(symbol || (cased && digit))) return -1;
        record({value, end});
        return end;
    }
    if (k < 0) return -1;
    // A file's name in a path (~/.pw, /etc/app/passwd) names no password.
    Py_ssize_t name = i;
    while (name > 0 && s_[name - 1] == '.') --name;
    if (name > 0 && s_[name - 1] == '/') return -1;
    // A word inside a URL or a path (/reset-password?lang=en,
    // secrets/db-password/versions/latest) names a page or a resource.
    Py_ssize_t token = i, slashes = 0;
    while (token > line_ && i - token < 256 && !is_space(s_[token - 1]) && !is_quote(s_[token - 1])) {
        slashes += s_[token - 1] == '/';
        --token;
    }
    bool url = false;
    for (Py_ssize_t x = token; x + 2 < i && !url; ++x) url = s_[x] == ':' && s_[x + 1] == '/' && s_[x + 2] == '/';
    bool inside = among("/?#&", s_[k]) || (s_[k] == '.' && is_word(s_[k + 1]));
    if (inside && slashes > 0 && (url || slashes >= 2 || s_[token] == '/')) return -1;
    // A name that closes a string ("password", "Allow-Credentials") is code's
    // or a field's; so is a piece of an identifier (PASSWORD_TYPE,
    // save_credentials(), self.password).
    Py_UCS4 before = s_[i - 1];
    if (is_quote(s_[k]) || before == '_' || before == '$' || (before == '.' && is_word(s_[i - 2])) ||
        s_[k] == '_' || s_[k] == '(' || (s_[k] == '.' && is_word(s_[k + 1])))
        return -1;
    // An assignment (password=pw2) is code's, which the label rules judged.
    if (s_[blanks(k)] == '=') return -1;
    // A label of code is joined to its value in words or by an arrow (DB_PASS
    // is, root_pw ->); before a value alone it is a directive's
    // (fastcgi_pass unix:/run/php.sock), which the label rules judged, and
    // what stands before it is code's too (HAS_TLSv1_3, HAS_PSK).
    bool code = code_label(i, k);
    if (code) {
        Py_ssize_t next = blanks(k), next_end = run(next, is_prose_letter);
        if (!joiner(next, next_end) && !starts_with(next, "->") && s_[next] != 0x2192) return -1;
    }
    if (!before_labels && !code && prose_value_before(i)) return k;
    // A short form's value follows at once or after a small word (my pin
    // is, il pin del telefono è), not a noun of its own (the pin count is);
    // a pin's value is digits.
    bool digits_only = false;
    if (s_[i + 1] != 'I' && one_of(i, k, NOUN_SHORT_FORMS)) {
        digits_only = k - i == 3;
        Py_ssize_t next = blanks(k), next_end = run(next, is_prose_letter);
        // A word of letters alone: a value mixes in digits or symbols (my pass Yybx9pq2L!).
        bool noun = next_end - next > 3 && next_end == word_of_value(next);
        if (s_[next] != ':' && !joiner(next, next_end) && noun) return -1;
    }
    if (before_labels) {
        Py_ssize_t separator = blanks(k), open = blanks(separator + 1);
        Py_UCS4 c = s_[separator], quote = s_[open];
        if ((c != ':' && c != 0xFF1A) || !opens_quote(quote) || is_quote(quote)) return -1;
    }
    bool passphrase = false;
    for (const char32_t *mark : PHRASE_MARKS)
        for (Py_ssize_t at = i; at + size_of(mark) <= k && !passphrase; ++at) passphrase = matches_lower(at, mark);
    Py_ssize_t limit = std::min(n_, k + WINDOW);
    // joined: a joining word or mark stands just before; adjacent: nothing
    // but blanks does; past_one: one word does (contraseña nueva), or a
    // small word and a word (пароль от почты); later: a sentence has ended
    // since the word, and sentence_start: no word of the new one has been read.
    bool joined = false, adjacent = true, past_one = false, later = false, sentence_start = false, after_number = false;
    bool small_word = false, past_phrase = false;
    // timed: a word of time has been read (is now, hâlâ, сейчас);
    // foreign_phrase: the word past a small word is of a script other than
    // Latin (пароль для вайфая), so Latin letters after it are none of its prose.
    bool timed = false, foreign_phrase = false;
    int fillers = 0, words = 0;
    // changed, replaced: a verb of change or of replacing was read;
    // by_preposition: the last joining word was a preposition of change (in
    // marzo 2024 gives a time); subject: the new sentence's first word, a
    // pronoun before its copula (It is ...), was read.
    bool changed = false, replaced = false, by_preposition = false, subject = false;
    bool polish = matches_lower(i, U"has") || matches_lower(i, U"haś");
    // pin_words: only words have stood between a PIN word and here.
    bool pin = pin_named(i, k), pin_words = true;
    // by_copula: the last join was a copula or a mark (is, :), not a
    // preposition (changed to, пароль ... на), which places as often as it names.
    bool by_copula = false;
    // by_change: the last join leads to the new value of a change (was
    // changed to, set the password to), from a verb of change after the
    // password word or one of the few words before it.
    bool by_change = false, change_before = false;
    // A watchword's value is a word of prose: only random letters are taken there.
    bool watchword = false;
    for (const char32_t *word : WATCHWORDS) watchword |= matches_lower(i, word);
    for (Py_ssize_t back = i, words_back = 0; words_back < 4 && !change_before; ++words_back) {
        while (back > line_ && is_blank(s_[back - 1])) --back;
        Py_ssize_t back_end = back;
        while (back > line_ && is_prose_letter(s_[back - 1])) --back;
        if (back == back_end) break;
        change_before = stem_of(back, CHANGE_STEMS);
    }
    if (as_word_before(i)) {
        joined = true;
        fillers = -1;  // the verb and its subject (verwende ich)
    }
    auto sentence_ends = [&]() {
        if (later) return false;
        later = sentence_start = true;
        subject = false;
        joined = adjacent = past_one = false;
        return true;
    };
    // A particle or a phrase of a script without spaces right after the
    // word joins it (パスワードは, 密码已改为, 비밀번호는 is in the word).
    Py_ssize_t run_end = run(k, std::min(limit, k + MAX_RUN_JOINER + 1), [](Py_UCS4 x) { return is_run_script(x); });
    if (run_end > k) {
        if (run_end - k > MAX_RUN_JOINER) return -1;
        joined = by_copula = true;
        k = run_end;
    }
    while (k < limit && words < WINDOW_WORDS) {
        Py_UCS4 c = s_[k];
        if (c == '\n') {
            // A value on the line after a joining mark that ends one goes on with it.
            if (!(joined && fillers == 0) && !sentence_ends()) return -1;
            ++k;
            continue;
        }
        if (is_space(c)) {
            ++k;
            continue;
        }
        // Joining marks: ":" (not a bind variable's :'name'), "=" (not a
        // comparison), a dash standing alone, an arrow.
        bool comparison = c == '=' && (s_[k + 1] == '=' || s_[k + 1] == '>' || among("=!<>", s_[k - 1]));
        bool arrow = (c == '-' && s_[k + 1] == '>' && is_space(s_[k + 2])) || c == 0x2192 || c == 0x21D2;
        if ((c == ':' && (is_space(s_[k + 1]) || !s_[k + 1])) || (c == '=' && !comparison) || c == 0xFF1A ||
            c == 0xFF1D || c == 0x2014 || c == 0x2013 || (c == '-' && is_space(s_[k + 1])) || arrow) {
            joined = by_copula = true;
            fillers = 0;
            past_one = false;
            k += c == '-' && s_[k + 1] == '>' ? 2 : 1;
            continue;
        }
        if (ends_sentence(c) || c == ',' || c == ';' || c == 0x3001) {
            if (ends_sentence(c) && !sentence_ends()) return -1;
            joined = adjacent = past_one = false;
            ++k;
            continue;
        }
        if (is_run_script(c)) {
            Py_ssize_t end = run(k, limit, [](Py_UCS4 x) { return is_run_script(x); });
            if (end - k > MAX_RUN_JOINER) return -1;
            joined = by_copula = true;
            fillers = 0;
            k = end;
            continue;
        }
        // The next word: a quoted value, or the characters to white space. A
        // quote glued to a word or to code closes a string or opens one of
        // code's (read("db")).
        Py_UCS4 previous = s_[k - 1];
        bool quoted = opens_quote(c) && (is_space(previous) || previous == 0xFF1A || previous == 0x2014 || is_run_script(previous));
        Py_ssize_t begin, end, next;
        bool case_ending = false;
        if (quoted) {
            // „...“ closes with the quote that opens in English.
            Py_UCS4 close = closing_quote(c), other_close = c == 0x201E ? 0x201C : close;
            begin = k + 1;
            end = begin;
            while (end < limit && end - begin <= MAX_VALUE && s_[end] != close && s_[end] != other_close && s_[end] != '\n')
                ++end;
            if (s_[end] != close && s_[end] != other_close) return -1;
            next = end + 1;
            begin = blanks(begin);
            while (end > begin && is_blank(s_[end - 1])) --end;
        } else {
            begin = k;
            end = k;
            // An apostrophe between letters is the word's (it's, c'est).
            auto apostrophe = [&](Py_ssize_t x) {
                return (s_[x] == '\'' || s_[x] == 0x2019) && x > begin && is_prose_letter(s_[x - 1]) && is_prose_letter(s_[x + 1]);
            };
            while (end < limit && (!ends_value(s_[end]) || apostrophe(end))) ++end;
            next = end;
            if (end == begin) {
                // Hangul ends a value, so its words are passed by letter; a
                // word of time among them (현재, 지금) is one as below.
                Py_ssize_t time_end = is_prose_letter(s_[begin - 1]) ? -1 : time_phrase(begin);
                timed |= time_end > 0;
                k = time_end > 0 ? time_end : k + 1;
                continue;
            }
            // A call (foo(8, 'Too short')) makes the line code's: what it is
            // given are its arguments, which the label rules judged.
            Py_ssize_t callee = run(begin, end, [](Py_UCS4 x) { return is_word(x) || x == '.'; }), member = callee;
            while (member > begin && s_[member - 1] != '.') --member;
            bool digits = run(begin, callee, [](Py_UCS4 x) { return !is_digit(x); }) < callee;
            bool compound = member > begin || run(member, callee, is_lower) < callee;  // z.string(, min_length(, isValid(
            if (s_[callee] == '(' && callee - member >= 2 && is_letter(s_[begin]) && !digits && compound &&
                named_as_code(member, callee) && readable(member, callee))
                return -1;
            // Marks that close a sentence or a clause, or open one; Markdown's
            // emphasis around the value (**1234**).
            while (end > begin && among(CLOSING_MARKS, s_[end - 1])) --end;
            while (begin < end && among(OPENING_MARKS, s_[begin])) ++begin;
            auto emphasis = [](Py_UCS4 x) { return x == '*' || x == '_'; };
            if (emphasis(s_[begin]) && emphasis(s_[end - 1]) && end - begin > 2) {
                Py_ssize_t opening = run(begin, std::min(end, begin + 2), emphasis), closing = end;
                while (closing > opening && end - closing < 2 && emphasis(s_[closing - 1])) --closing;
                if (opening - begin == end - closing) {
                    begin = opening;
                    end = closing;
                }
            }
            // Turkish writes a case ending after an apostrophe (not it's): the
            // copula's (hunter2'dir) gives the value, another (2024'te, "in
            // 2024") a time or a place.
            Py_ssize_t apostrophe_at = -1;
            for (Py_ssize_t x = begin + 1; x < end && apostrophe_at < 0; ++x)
                if ((s_[x] == '\'' || s_[x] == 0x2019) && end - x <= 6 && run(x + 1, end, is_prose_letter) == end &&
                    run(begin, x, is_prose_letter) < x)
                    apostrophe_at = x;
            if (apostrophe_at < 0 && (s_[end] == '\'' || s_[end] == 0x2019) && is_prose_letter(s_[end + 1]) &&
                run(end + 1, is_prose_letter) - end <= 6) {
                apostrophe_at = end;
                next = run(end + 1, is_prose_letter);
            }
            if (apostrophe_at >= 0) {
                Py_UCS4 first = s_[apostrophe_at + 1], vowel = s_[apostrophe_at + 2];
                case_ending = !((first == 'd' || first == 't') &&
                                (vowel == 'i' || vowel == 0x131 || vowel == 'u' || vowel == 0xFC) && s_[apostrophe_at + 3] == 'r');
                end = apostrophe_at;
            }
        }
        bool closes = !quoted && next > end && ends_sentence(s_[next - 1]);
        bool colon = !quoted && next > end && (s_[next - 1] == ':' || s_[next - 1] == 0xFF1A);
        // Words of time leave the join as it was (is now, ist seit gestern).
        Py_ssize_t time_end = quoted ? -1 : time_phrase(begin);
        if (time_end > 0) {
            ++words;
            timed = true;
            k = time_end;
            continue;
        }
        if (end > begin) {
            bool credentials_here = credentials;
            Py_ssize_t inner = prose_word(begin, credentials_here);
            // The next password word reads on from there; one that does not
            // end its word (jPW!h, oPw+Z) is a value's letters.
            bool whole_word = inner == end || !s_[inner] || is_space(s_[inner]) || among(":=", s_[inner]);
            if (!quoted && inner >= 0 && inner <= end && whole_word) return -1;
            bool preposition = !quoted && one_of(begin, end, CHANGE_PREPOSITIONS);
            bool leads = preposition && (changed || stem_of(blanks(word_of_value(blanks(next))), CHANGE_STEMS));
            leads |= !quoted && replaced && one_of(begin, end, REPLACE_PREPOSITIONS);
            // In small letters (not the key: press Enter), its value on its line.
            Py_ssize_t answered = blanks(next);
            bool answer = !quoted && is_lower(s_[begin]) && one_of(begin, end, ANSWER_VERBS) && answered < n_ &&
                          s_[answered] != '\n' && s_[answered] != '\r';
            if (!quoted && (leads || answer || joiner(begin, end))) {
                by_preposition = preposition;
                // Polish says its copula "to" (hasło to ...).
                by_copula = !leads && !answer &&
                            (!one_of(begin, end, TOWARD_JOINERS) || (polish && matches_lower(begin, U"to")));
                by_change = !by_copula && !answer && (leads || changed || change_before);
                // A sentence that opens with its copula goes on with the
                // last (My password? It's ...).
                if (sentence_start) later = false;
                joined = true;
                fillers = 0;
                past_one = sentence_start = false;
                k = next;
                if (closes && !sentence_ends()) return -1;
                continue;
            }
            // Digits after a number and its joiner are a range's end (1001 to 1050).
            Shape shape = quoted || case_ending ? Shape::Ordinary : value_shape(begin, end);
            // Small letters that spell no word, given right after the joining
            // word or an adverb of time (is now), are chosen as a password
            // is; not after a preposition (są w sejfie: a place).
            Py_ssize_t before = begin;
            while (before > 0 && is_blank(s_[before - 1])) --before;
            Py_ssize_t word_before = before;
            while (word_before > 0 && is_letter(s_[word_before - 1])) --word_before;
            bool after_adverb = fillers == 1 && one_of(word_before, before, "also");
            // Also with no joining word, right after the password word or
            // what it opens, when the value ends the clause (пароль от
            // почты ..., şifre artık ...).
            Py_UCS4 after_value = s_[end];
            // A copula after the value (है, idi) or a particle after it
            // (입니다, です, glued or not) ends it as well.
            Py_ssize_t closing = blanks(end), closing_end = run(closing, is_prose_letter);
            bool ends_clause = !after_value || after_value == '\n' || after_value == '\r' ||
                               (among(".,;!?)", after_value) && ends_value(s_[end + 1])) || is_run_script(s_[closing]) ||
                               (after_value >= 0xAC00 && after_value <= 0xD7A3) ||
                               (closing > end && one_of(closing, closing_end, CLOSING_COPULAS));
            // A participle of change closing the clause after a value led to
            // (wurde auf ... geändert, is naar ... gewijzigd) makes it the new one.
            Py_UCS4 after_closing = s_[closing_end];
            bool changed_after = closing > end && closing_end > closing && joined && !by_copula &&
                                 stem_of(closing, CHANGE_STEMS) &&
                                 (!after_closing || after_closing == '\n' || after_closing == '\r' ||
                                  (among(".,;!?)", after_closing) && ends_value(s_[closing_end + 1])));
            ends_clause |= changed_after;
            // Eight letters at least: words of the languages with no list
            // (Turkish zorunlu) are seldom as long and as odd.
            bool bare = (adjacent || (past_phrase && fillers == 0)) && ends_clause && end - begin >= BARE_LETTERS;
            // A lone value that ends the clause, right after the copula, the
            // word that leads to a change's new value or words of time, is
            // what the sentence states: its small
            // letters are a password's unless they are surely a word, or one
            // that says how the password is (is now required). A noun right
            // after the password word, with no word of time (Password
            // security, the password for the database), is only named.
            bool stated = ends_clause && end - begin >= BARE_LETTERS && !watchword &&
                          ((joined && (by_copula || by_change || changed_after) && fillers == 0) ||
                           (bare && (timed || foreign_phrase)));
            bool chosen_letters = shape == Shape::Ordinary && !quoted && !case_ending &&
                                  ((joined && by_copula && (fillers == 0 || after_adverb)) || bare || stated) && !later &&
                                  run(begin, end, is_lower) == end &&
                                  (stated ? !surely_a_word(s_, begin, end) && !state_word(begin, end)
                                          : random_small_letters(s_, begin, end));
            if (chosen_letters) shape = Shape::Secret;
            // A year after a preposition of time too (changed in 2024).
            bool digits = run(begin, end, is_digit) == end;
            bool year = digits && end - begin == 4 && (starts_with(begin, "19") || starts_with(begin, "20"));
            if (shape == Shape::Secret && ((after_number && digits) || (by_preposition && year)))
                shape = Shape::Ordinary;
            // Groups of digits apart by blanks are one code (123 456).
            if (!quoted && digits && digit_groups(end) > end && shape == Shape::Ordinary && !after_number)
                shape = Shape::Secret;
            if (digits_only && !digits && !grouped_code(begin, end)) shape = Shape::Ordinary;
            // Past one word (an adjective: contraseña nueva), only a word
            // and a number of three digits or more (not user1 of "the
            // password of user1"); past a small word and a noun (пароль от
            // вайфая, senha do wifi), also six digits or more, longer than
            // the counts a sentence gives.
            // A value of mixed humps (Ufd7UACN) is one past a small word
            // and a noun too (пароль от роутера ...).
            // Not after a short form (my pass for Run1 ...).
            Py_ssize_t humps = 0;
            bool cases = false;
            for (Py_ssize_t x = begin; x < end; ++x) {
                cases |= is_lower(s_[x]) && is_upper(s_[x + 1]);
                if (is_alnum(s_[x])) {
                    x = hump_end(s_, x, end) - 1;
                    ++humps;
                }
            }
            bool mixed = shape == Shape::Secret && humps >= 3 && cases && !one_of(i, prose_word_end_, NOUN_SHORT_FORMS);
            bool worded = past_one && (word_and_number(begin, end) || (past_phrase && digits && end - begin >= 6) ||
                                       (past_phrase && mixed));
            // A PIN's digits after the words naming what it belongs to (PIN
            // карты, kod PIN karty, kartın PIN'i), not a year they give.
            bool pin_digits = pin && pin_words && shape == Shape::Secret && digits && words <= PIN_REACH &&
                              (joined || (!year && ends_clause));
            bool near = (joined || adjacent || worded || pin_digits || (bare && chosen_letters)) && !later;
            // A quoted value holds a letter or a digit; in backquotes, code is
            // quoted (`git`, `urllib3.util.wrap`) and only a secret's shape counts.
            bool quoted_value = quoted && (joined || adjacent) && !placeholder(begin, end) &&
                                run(begin, end, [](Py_UCS4 x) { return !is_alnum(x) && !is_prose_letter(x); }) < end;
            // Small letters that spell no word are a password's there too.
            if (quoted_value && c == '`')
                quoted_value = value_shape(begin, end) != Shape::Ordinary ||
                               (run(begin, end, is_lower) == end && random_small_letters(s_, begin, end));
            if (quoted_value && later) quoted_value = value_shape(begin, end) == Shape::Random;
            bool take = shape == Shape::Random || (near && shape == Shape::Secret) || quoted_value;
            if ((!take || chosen_letters) && credentials && near && !quoted) {
                // A user and a password given as a pair: admin / hunter2.
                Py_ssize_t pair_end = credential_pair_in_prose(begin, end);
                if (pair_end > 0) return pair_end;
            }
            // Plain words right after the joining word, to the end of the clause.
            if (!take && joined && by_copula && fillers == 0 && !later && !quoted && shape == Shape::Ordinary) {
                Py_ssize_t phrase_end = spoken_phrase(begin, passphrase);
                if (phrase_end > 0) {
                    record({begin, phrase_end});
                    return phrase_end;
                }
            }
            if (take) {
                if (!quoted && digits) end = next = digit_groups(end);
                record({begin, end});
                return quoted ? next : more_values(end, shape);
            }
        }
        if (colon) {
            joined = by_copula = true;
            fillers = 0;
        } else if (joined && ++fillers > 1) {
            joined = false;
        }
        bool word = !colon && !quoted && run(begin, end, is_prose_letter) == end;
        pin_words &= !quoted && run(begin, end, [](Py_UCS4 x) { return is_prose_letter(x) || x == '\'' || x == 0x2019 || x == '-'; }) == end;
        past_phrase = word && small_word && end - begin >= 3;
        foreign_phrase = past_phrase && s_[begin] >= 0x370;
        past_one = word && ((adjacent && end - begin >= 4) || past_phrase);
        small_word = adjacent && word && end - begin <= 3;
        after_number = end > begin && run(begin, end, is_digit) == end;
        changed |= word && stem_of(begin, CHANGE_STEMS);
        replaced |= word && stem_of(begin, REPLACE_STEMS);
        // A pronoun opening the sentence (It, Es, Sie) leaves it open for its copula.
        sentence_start = sentence_start && !subject && word && end - begin <= 4;
        subject = sentence_start;
        adjacent = false;
        ++words;
        k = next;
        if (closes && !sentence_ends()) return -1;
    }
    return -1;
}

// A passphrase said in words at `begin` (correct horse battery staple):
// three to eight words of letters apart by blanks that end the clause, none
// of them a word a clause about the password is made of, and the first no
// participle (is changed every quarter). After a password word, which is
// mostly spoken of (is never logged, is what the user typed), no word of a
// participle's or an adverb's ending at all. Its end, or -1.
Py_ssize_t Scanner::spoken_phrase(Py_ssize_t begin, bool passphrase) const {
    if (count_of_units(begin)) return -1;
    Py_ssize_t k = begin, end = -1;
    int words = 0;
    while (words < MAX_PHRASE_WORDS) {
        Py_ssize_t word_end = run(k, std::min(n_, k + MAX_VALUE), is_prose_letter);
        bool credentials = false;
        // A word of the clause, or the password word again (Enable password entry).
        if (word_end - k < 2 || one_of(k, word_end, CLAUSE_WORDS) || prose_word(k, credentials) >= 0) return -1;

        bool participle = starts_with_ignoring_case(k, "ge") && ends_ignoring_case(k, word_end, U"t");  // geändert
        for (const char32_t *ending : PARTICIPLE_ENDINGS) participle |= ends_ignoring_case(k, word_end, ending);
        bool adverb = ends_ignoring_case(k, word_end, U"ing") || ends_ignoring_case(k, word_end, U"ly");
        if ((participle || adverb) && (!passphrase || (words == 0 && participle))) return -1;
        ++words;
        end = word_end;
        if (s_[word_end] != ' ' || !is_prose_letter(s_[word_end + 1])) break;
        k = word_end + 1;
    }
    Py_UCS4 after = s_[end];
    bool clause_ends = !after || after == '\n' || after == '\r' || among(CLOSING_MARKS, after) || closes_quote(after);
    return words >= MIN_PHRASE_WORDS && clause_ends ? end : -1;
}

// Whether the clause at `begin` says what a value is like, not what it is:
// a count and its unit, and at most "long" or "or more" after them (four
// digits long, at least twelve characters).
bool Scanner::count_of_units(Py_ssize_t begin) const {
    auto word_at = [&](Py_ssize_t k) { return run(k, std::min(n_, k + 16), is_prose_letter); };
    Py_ssize_t k = begin, end = word_at(k);
    if (one_of(k, end, "at|exactly|only|just|about|over|under", true) && s_[end] == ' ') {
        if (equals_ignoring_case(k, end, "at")) end = word_at(end + 1);  // at least, at most
        k = end + 1;
        end = word_at(k);
    }
    if (!one_of(k, end, NUMBER_WORDS) || s_[end] != ' ') return false;
    k = end + 1;
    end = word_at(k);
    if (!one_of(k, end, UNIT_WORDS)) return false;
    if (s_[end] == ' ' && one_of(end + 1, word_at(end + 1), "long|lang|or", true)) end = word_at(end + 1);
    if (s_[end] == ' ' && one_of(end + 1, word_at(end + 1), "more|longer", true)) end = word_at(end + 1);
    Py_UCS4 after = s_[end];
    return !after || after == '\n' || after == '\r' || among(CLOSING_MARKS, after) || after == ',';
}

// Letters, then three digits or more (sunset233): a word and a number no
// sentence counts with.
bool Scanner::word_and_number(Py_ssize_t begin, Py_ssize_t end) const {
    Py_ssize_t digits = end;
    while (digits > begin && is_digit(s_[digits - 1])) --digits;
    return end - digits >= 3 && digits > begin && is_prose_letter(s_[digits - 1]);
}

// Words of three letters or more and a number joined by "-" or "_"
// (kiwi-Banana-93): a passphrase's shape, which no sentence writes.
bool Scanner::words_and_number(Py_ssize_t begin, Py_ssize_t end) const {
    int words = 0, numbers = 0;
    for (Py_ssize_t k = begin; k < end;) {
        Py_ssize_t piece = run(k, end, is_prose_letter);
        if (piece - k >= 3) ++words;
        else if ((piece = run(k, end, is_digit)) > k) ++numbers;
        else return false;
        if (piece < end && s_[piece] != '-' && s_[piece] != '_') return false;
        k = piece + 1;
    }
    return words >= 2 && numbers >= 1;
}

// Whether the small letters [begin, end) say how a password is: a stem of
// state, after a negation or not, and at most MAX_SUFFIX letters more.
bool Scanner::state_word(Py_ssize_t begin, Py_ssize_t end) const {
    auto stem_at = [&](Py_ssize_t at) {
        for (const char32_t *stem : STATE_STEMS) {
            Py_ssize_t size = size_of(stem);
            if (at + size <= end && end - at - size <= MAX_SUFFIX && matches_lower(at, stem)) return true;
        }
        return false;
    };
    if (stem_at(begin)) return true;
    for (const char32_t *negation : NEGATIONS)
        if (matches_lower(begin, negation) && stem_at(begin + size_of(negation))) return true;
    return false;
}

// Whether the password word [begin, end) names a PIN (PIN, code PIN,
// пин-код, الرقم السري, 暗証番号).
bool Scanner::pin_named(Py_ssize_t begin, Py_ssize_t end) const {
    for (Py_ssize_t k = begin; k < end; ++k)
        for (const char32_t *word : PIN_WORDS)
            if (k + size_of(word) <= end && matches_lower(k, word)) return true;
    return false;
}

// A list of codes after its name at i (backup codes: 1234-5678 ...,
// Notfallcodes\n..., 备用码：...): each code of digits, of groups joined by
// "-", or of small letters and digits, apart by white space or commas,
// numbered or not. The list's end once redacted, or -1.
Py_ssize_t Scanner::code_list(Py_ssize_t i) {
    if (i < codes_to_) return -1;
    Py_ssize_t name_end = -1;
    if (is_run_script(s_[i])) {
        for (const char32_t *name : RUN_CODE_LISTS)
            if (matches_lower(i, name)) name_end = i + size_of(name);
    } else {
        auto name_char = [](Py_UCS4 c) { return is_prose_letter(c) || c == '-' || is_digit(c); };
        auto word_end = [&](Py_ssize_t at) { return run(at, std::min(n_, at + 48), name_char); };
        auto kind_at = [&](Py_ssize_t at, Py_ssize_t end) {
            for (const char32_t *kind : CODE_KINDS)
                if (size_of(kind) <= end - at && matches_lower(at, kind)) return true;
            return false;
        };
        auto plural_at = [&](Py_ssize_t at, Py_ssize_t end) {
            for (const char32_t *word : CODE_PLURALS)
                if (end - at >= size_of(word) && matches_lower(end - size_of(word), word)) return end - size_of(word);
            return (Py_ssize_t)-1;
        };
        Py_ssize_t end = word_end(i);
        codes_to_ = end;
        Py_ssize_t plural = plural_at(i, end);
        if (plural >= 0) {
            // The kind in the word (Notfallcodes, back-upcodes), or a word or two before or after it.
            bool kind = false;
            for (Py_ssize_t at = i; at < plural && !kind; at = run(at, plural, [](Py_UCS4 c) { return c != '-'; }) + 1)
                kind = kind_at(at, plural);
            Py_ssize_t stop = i;
            for (int words = 0; words < 2 && !kind; ++words) {
                while (stop > line_ && is_blank(s_[stop - 1])) --stop;
                Py_ssize_t word = stop;
                while (word > line_ && name_char(s_[word - 1])) --word;
                if (word == stop) break;
                kind = kind_at(word, stop);
                stop = word;
            }
            // After it, also past a small word (códigos de respaldo).
            for (Py_ssize_t after = blanks(end), words = 0; !kind && after > end && words < 2; ++words) {
                Py_ssize_t after_end = word_end(after);
                kind = kind_at(after, after_end);
                if (kind) end = after_end;
                if (after_end - after > 3) break;
                after = blanks(after_end) > after_end ? blanks(after_end) : after;
            }
            if (!kind) return -1;
            name_end = end;
        } else if (kind_at(i, end)) {
            // The kind first: backup codes, one-time recovery codes.
            Py_ssize_t at = end;
            for (int words = 0; words < 2 && name_end < 0; ++words) {
                Py_ssize_t next = blanks(at), next_end = word_end(next);
                if (next == at || next_end == next) break;
                if (plural_at(next, next_end) >= 0) name_end = next_end;
                at = next_end;
            }
        }
    }
    if (name_end < 0) return -1;
    // To the first code: marks, and a few words (are, for your account).
    Py_ssize_t k = name_end;
    for (int words = 0; k < n_ && words < 6;) {
        Py_UCS4 c = s_[k];
        if (is_space(c) || among(":,;-()[]*", c) || c == 0xFF1A || c == 0x3001) {
            ++k;
            continue;
        }
        Py_ssize_t word_end = run(k, is_prose_letter);
        if (word_end == k || is_digit(s_[word_end]) || word_end - k > 12) break;
        if (s_[word_end] == '-' && is_alnum(s_[word_end + 1])) break;  // a code of letters (abcd-1234)
        ++words;
        k = word_end;
    }
    Py_ssize_t first = -1, last_end = -1;
    for (int codes = 0; codes < MAX_LISTED_CODES; ++codes) {
        // A code's number (1. 2)) or bullet.
        Py_ssize_t number = run(k, std::min(n_, k + 3), is_digit);
        if (number > k && (s_[number] == '.' || s_[number] == ')') && is_space(s_[number + 1])) k = blanks(number + 1);
        if ((s_[k] == '-' || s_[k] == '*') && s_[k + 1] == ' ') k += 2;
        Py_ssize_t end = run(k, std::min(n_, k + 40), [](Py_UCS4 c) { return is_alnum(c) || c == '-'; });
        while (end > k && s_[end - 1] == '-') --end;
        if (end == k || is_word(s_[end]) || !listed_code(k, end)) break;
        if (first < 0) first = k;
        last_end = end;
        k = end;
        if (s_[k] == ',' || s_[k] == ';') ++k;
        Py_ssize_t next = run(k, std::min(n_, k + 8), is_space);
        if (next == k) break;
        k = next;
    }
    codes_to_ = std::max(codes_to_, k);
    if (first < 0) return -1;
    record({first, last_end});
    return last_end;
}

// A code of a list at [begin, end): four to twelve digits; groups of
// letters and digits joined by "-" holding a digit (b83d-2a07); or eight
// to sixteen small letters and digits, of both (mju2pvt287).
bool Scanner::listed_code(Py_ssize_t begin, Py_ssize_t end) const {
    Py_ssize_t size = end - begin, digits = 0, letters = 0, upper = 0, dashes = 0;
    for (Py_ssize_t k = begin; k < end; ++k) {
        digits += is_digit(s_[k]);
        letters += is_letter(s_[k]);
        upper += is_upper(s_[k]);
        dashes += s_[k] == '-';
    }
    if (letters == 0 && dashes == 0) return size >= 4 && size <= 12;
    if (digits == 0 || (upper > 0 && upper < letters)) return false;
    if (dashes > 0) {
        for (Py_ssize_t k = begin; k < end;) {
            Py_ssize_t group_end = run(k, end, is_alnum);
            if (group_end - k < 3 || group_end - k > 6) return false;
            k = group_end + 1;
        }
        return true;
    }
    return size >= 8 && size <= 16 && letters > 0;
}

// Words of time at `begin` (now, until yesterday, od dziś), apart by
// blanks and ending before more words: their end, or -1.
Py_ssize_t Scanner::time_phrase(Py_ssize_t begin) const {
    auto word_end = [&](Py_ssize_t at) {
        Py_ssize_t end = run(at, is_prose_letter);
        while ((s_[end] == '\'' || s_[end] == 0x2019) && is_prose_letter(s_[end + 1])) end = run(end + 1, is_prose_letter);
        return end;
    };
    for (int words = 0; words < 4; ++words) {
        Py_ssize_t end = word_end(begin);
        if (end == begin) return -1;
        if (one_of(begin, end, TIME_WORDS)) {
            // and a postposition after it (düne kadar, bugünden itibaren).
            Py_ssize_t after = end + 1, after_end = word_end(after);
            if (s_[end] == ' ' && one_of(after, after_end, TIME_POSTPOSITIONS)) end = after_end;
            return is_blank(s_[end]) ? end : -1;
        }
        if (!one_of(begin, end, TIME_PREPOSITIONS) || s_[end] != ' ') return -1;
        begin = end + 1;
        // A year after one is a word of time too (seit 2025, since 2019).
        Py_ssize_t year_end = run(begin, std::min(n_, begin + 5), is_digit);
        if (year_end - begin == 4 && (starts_with(begin, "19") || starts_with(begin, "20")) && is_blank(s_[year_end]))
            return year_end;
    }
    return -1;
}

// The word of a value at `begin`, less the marks that close a clause: its end.
Py_ssize_t Scanner::word_of_value(Py_ssize_t begin) const {
    Py_ssize_t end = begin;
    while (end < n_ && end - begin <= MAX_VALUE && !ends_value(s_[end])) ++end;
    while (end > begin && among(CLOSING_MARKS, s_[end - 1])) --end;
    return end;
}

// The values listed after one (backup codes, a list of them): each of the first
// one's shape, after ",". Returns where the last ends.
Py_ssize_t Scanner::more_values(Py_ssize_t end, Shape shape) {
    for (int listed = 0; listed < 16 && s_[end] == ','; ++listed) {
        Py_ssize_t begin = blanks(end + 1), value_end = word_of_value(begin);
        if (value_end == begin || value_shape(begin, value_end) != shape) break;
        record({begin, value_end});
        end = value_end;
    }
    return end;
}

// A value of a secret's shape in the few words before the password word, on
// its line and in its sentence (I use ... as the password): whether it was
// redacted.
bool Scanner::prose_value_before(Py_ssize_t word) {
    Py_ssize_t floor = std::max<Py_ssize_t>({line_, word - WINDOW / 4, spans_.empty() ? 0 : spans_.back().end});
    Py_ssize_t k = word;
    bool small_words = true;
    for (int words = 0; words < 5 && k > floor; ++words) {
        Py_ssize_t end = k;
        while (end > floor && is_space(s_[end - 1])) --end;
        Py_ssize_t begin = end;
        while (begin > floor && !ends_value(s_[begin - 1])) --begin;
        if (begin == end) return false;
        Py_ssize_t value_end = end;
        while (value_end > begin && among(CLOSING_MARKS, s_[value_end - 1])) --value_end;
        if (value_end < end && ends_sentence(s_[end - 1])) return false;  // the sentence before
        Py_ssize_t value = begin;
        while (value < value_end && among(OPENING_MARKS, s_[value])) ++value;
        // Random anywhere; a word and a number only across small words ("...
        // as the password"). A value holding the password word is one spoken
        // of (password123 is a bad password).
        bool credentials = false;
        Py_ssize_t named = prose_word(value, credentials);
        Shape shape = value < value_end && (named < 0 || named > value_end) ? value_shape(value, value_end) : Shape::Ordinary;
        if (shape == Shape::Random || (shape == Shape::Secret && small_words && word_and_number(value, value_end)) ||
            (shape == Shape::Secret && words_and_number(value, value_end))) {
            record({value, value_end});
            return true;
        }
        small_words &= value_end - value <= 4 && run(value, value_end, is_prose_letter) == value_end;
        k = begin;
    }
    return false;
}

// The user of a pair at `user` (its word ending at `user_end`), then "/",
// "|" or "," and the password: the end of the pair once redacted, or -1.
Py_ssize_t Scanner::credential_pair_in_prose(Py_ssize_t user, Py_ssize_t user_end) {
    Py_ssize_t k = blanks(user_end);
    if (s_[k] != '/' && s_[k] != '|' && s_[k] != ',') return -1;
    Py_ssize_t password = blanks(k + 1), end = word_of_value(password);
    if (end == password || (value_shape(password, end) == Shape::Ordinary && !pair_letters(password, end))) return -1;
    record({user, end});
    return end;
}

// Small letters given as a pair's password: random ones, or eight or more
// that are not surely a word and name no password (user / password,
// admin / yourpassword are placeholders).
bool Scanner::pair_letters(Py_ssize_t begin, Py_ssize_t end) const {
    if (run(begin, end, is_lower) != end) return false;
    if (random_small_letters(s_, begin, end)) return true;
    bool credentials = false;
    Py_ssize_t named = prose_word(begin, credentials);
    return end - begin >= BARE_LETTERS && !surely_a_word(s_, begin, end) && !(named > begin && named <= end);
}

// An account that systems ship with, then " / " and its password with no
// word naming it (root / x9!Kq2, admin / Summer2024): the pair, or -1. The
// password must have a secret's shape; a word or a count after the account
// (root / admin, root / 2) stays.
Py_ssize_t Scanner::account_pair(Py_ssize_t i) {
    Py_ssize_t user_end = run(i, std::min(n_, i + 16), [](Py_UCS4 c) { return is_alnum(c) || c == '-' || c == '_'; });
    if (!one_of(i, user_end, SHIPPED_ACCOUNTS)) return -1;
    Py_ssize_t slash = blanks(user_end);
    if (slash == user_end || s_[slash] != '/' || !is_blank(s_[slash + 1])) return -1;
    Py_ssize_t password = blanks(slash + 1), end = word_of_value(password);
    if (end == password || (value_shape(password, end) == Shape::Ordinary && !pair_letters(password, end))) return -1;
    if (run(password, end, is_digit) == end && end - password < 4) return -1;
    record({i, end});
    return end;
}

bool Scanner::one_of(Py_ssize_t begin, Py_ssize_t end, std::span<const char32_t *const> words) const {
    for (const char32_t *word : words)
        if (size_of(word) == end - begin && matches_lower(begin, word)) return true;
    return false;
}

bool Scanner::joiner(Py_ssize_t begin, Py_ssize_t end) const { return one_of(begin, end, JOINERS); }

// Whether the word at `begin` begins with one of `stems`.
bool Scanner::stem_of(Py_ssize_t begin, std::span<const char32_t *const> stems) const {
    Py_ssize_t end = run(begin, is_prose_letter);
    for (const char32_t *stem : stems)
        if (size_of(stem) <= end - begin && matches_lower(begin, stem)) return true;
    return false;
}

// The word before the one at i, past a determiner.
bool Scanner::as_word_before(Py_ssize_t i) const {
    Py_ssize_t floor = std::max<Py_ssize_t>(line_, i - 32);
    for (int words = 0; words < 2; ++words) {
        Py_ssize_t end = i;
        while (end > floor && is_blank(s_[end - 1])) --end;
        Py_ssize_t begin = end;
        while (begin > floor && is_prose_letter(s_[begin - 1])) --begin;
        if (begin == end || end == i) return false;
        if (one_of(begin, end, AS_WORDS)) return true;
        if (!one_of(begin, end, DETERMINERS)) return false;
        i = begin;
    }
    return false;
}

// Whether the word before the one at i makes it a noun.
bool Scanner::determiner_before(Py_ssize_t i) const {
    Py_ssize_t end = i;
    while (end > line_ && is_blank(s_[end - 1])) --end;
    Py_ssize_t begin = end;
    while (begin > line_ && end - begin < 8 && is_prose_letter(s_[begin - 1])) --begin;
    return end < i && begin < end && !is_prose_letter(s_[begin - 1]) && one_of(begin, end, DETERMINERS);
}

// A code in groups of one length joined by "-": digits (7731-2291-8890),
// or three groups or more of four capitals and digits (ABCD-EFGH-JKLM).
bool Scanner::grouped_code(Py_ssize_t begin, Py_ssize_t end) const {
    Py_ssize_t size = run(begin, end, is_alnum) - begin;
    if (size < 3) return false;
    int groups = 0;
    bool digits = true;
    for (Py_ssize_t k = begin; k <= end; k += size + 1, ++groups) {
        if (k + size > end || run(k, k + size, [](Py_UCS4 x) { return is_digit(x) || is_upper(x); }) != k + size)
            return false;
        digits &= run(k, k + size, is_digit) == k + size;
        if (k + size < end && s_[k + size] != '-') return false;
        if (k + size == end) return digits ? groups >= 1 : groups >= 2 && size >= 4;
    }
    return false;
}

// The groups of digits after a value of digits, of its length, apart by a
// blank (1234 5678): where the last ends.
Py_ssize_t Scanner::digit_groups(Py_ssize_t end) const {
    Py_ssize_t size = 0;
    while (size < end && is_digit(s_[end - size - 1])) ++size;
    while (size >= 3 && s_[end] == ' ' && run(end + 1, is_digit) == end + 1 + size &&
           (ends_value(s_[end + 1 + size]) || among(CLOSING_MARKS, s_[end + 1 + size])))
        end += 1 + size;
    return end;
}

// What a word of prose is as a value.
Shape Scanner::value_shape(Py_ssize_t begin, Py_ssize_t end) const {
    Py_ssize_t size = end - begin;
    if (size <= 0 || size > MAX_VALUE || placeholder(begin, end)) return Shape::Ordinary;
    if (user_at_host(begin, end) || qualified_class(begin, end)) return Shape::Ordinary;
    // A prompt with its folder (pi@raspberrypi:~, deploy@web-01:/srv/app$).
    Py_ssize_t colon = run(begin, end, [](Py_UCS4 c) { return c != ':'; });
    if (colon < end && user_at_host(begin, colon)) return Shape::Ordinary;
    Py_UCS4 first = s_[begin];
    // A flag, a variable, a tag, an amount, a path, an address, the rest of
    // an expression.
    if (among("-$#@/\\~:;,.?}])>|*&+=", first) || first == 0x20AC || first == 0xA3)
        return Shape::Ordinary;
    if (first == '0' && (s_[begin + 1] == 'x' || s_[begin + 1] == 'X') && run(begin + 2, end, is_hex) == end)
        return Shape::Ordinary;  // a number in hex
    if (grouped_code(begin, end)) return Shape::Secret;
    Py_ssize_t letters = 0, digits = 0, others = 0, humps = 0, symbols_inside = 0;
    bool upper = false, lower_case = false;
    int last_class = -1;  // 0 lower, 1 upper, 2 digit
    for (Py_ssize_t k = begin; k < end; ++k) {
        Py_UCS4 c = s_[k];
        int cls = -1;
        if (is_digit(c)) {
            ++digits;
            cls = 2;
        } else if (is_prose_letter(c) || is_run_script(c)) {
            ++letters;
            upper |= is_upper(c);
            lower_case |= is_lower(c);
            cls = is_upper(c) ? 1 : 0;
        } else {
            ++others;
            // Code: a call, an index, a member of a mapping.
            if (c == '(' || c == '[' || c == '{' || c == '<' || c == '"') return Shape::Ordinary;
            if (k > begin && k + 1 < end && among("!#$%^&*~?@=", c))
                ++symbols_inside;
        }
        // A new hump: between letters and digits, and from small to capital.
        if (cls >= 0 && cls != last_class && !(cls == 0 && last_class == 1)) ++humps;
        last_class = cls;
    }
    // An address: x@host.tld; a URL.
    for (Py_ssize_t k = begin; k + 2 < end; ++k)
        if (s_[k] == ':' && s_[k + 1] == '/' && s_[k + 2] == '/') return Shape::Ordinary;
    if (starts_with_ignoring_case(begin, "www.")) return Shape::Ordinary;
    for (Py_ssize_t k = begin; k < end; ++k)
        if (s_[k] == '@') {
            Py_ssize_t dot = end;
            while (dot > k && s_[dot - 1] != '.') --dot;
            if (dot > k + 1 && end - dot >= 2 && run(dot, end, is_lower) == end) return Shape::Ordinary;
        }
    // A setting (min_length=12, arch=i386, lang=c++): a name holding a word
    // of three small letters or more, then a value in small letters; and a
    // file (settings.py).
    Py_ssize_t name_end = run(begin, end, [](Py_UCS4 x) { return is_letter(x) || x == '_' || x == '.'; });
    if (name_end < end && s_[name_end] == '=' && readable(begin, name_end)) {
        bool word = false;
        for (Py_ssize_t piece = begin; piece < name_end && !word; ++piece) {
            piece += is_upper(s_[piece]);
            Py_ssize_t piece_end = run(piece, name_end, is_lower);
            word = piece_end - piece >= 3;
            piece = piece_end;
        }
        // The value's capitals, if any, open it (True, None) or its words (GnuPG).
        auto plain = [](Py_UCS4 x) { return is_lower(x) || is_digit(x) || x == '_' || x == '-' || x == '.' || x == '+'; };
        Py_ssize_t value = name_end + 1;
        bool name_of_words = run(value, end, is_letter) == end && !randomly_cased(s_, value, end);
        if (word && (name_of_words || run(value + is_upper(s_[value]), end, plain) == end)) return Shape::Ordinary;
        // Or a path (src=/run/x.txt, dir=$HOME/.config/app).
        bool path = s_[value] == '/' || s_[value] == '~' || (s_[value] == '$' && is_upper(s_[value + 1]));
        auto path_char = [](Py_UCS4 x) { return is_alnum(x) || x == '_' || x == '-' || x == '.' || x == '/' || x == '$' || x == '~'; };
        if (word && path && run(value, end, path_char) == end && readable(value, end)) return Shape::Ordinary;
    }
    Py_ssize_t dot = end;
    while (dot > begin && s_[dot - 1] != '.') --dot;
    if (dot > begin + 1 && end - dot >= 1 && end - dot <= 4 && run(dot, end, is_lower) == end && symbols_inside == 0 &&
        plain_words(begin, dot - 1))
        return Shape::Ordinary;
    if (digits == 0) {
        // Words (joined by "-", "_", "." or an apostrophe) are prose; a
        // symbol inside a word (p@ssword) or random cases (hUnTeR) are not.
        if (symbols_inside > 0 && size >= 6) return Shape::Random;
        if (letters > 0 && upper && lower_case && humps >= 4 && !readable(begin, end)) return Shape::Secret;
        if (others == 0 && run(begin, end, is_letter) == end && randomly_cased(s_, begin, end)) return Shape::Secret;
        return Shape::Ordinary;
    }
    if (letters == 0) {
        // Digits alone: a PIN or a password of four or more, not a count,
        // a date, a time, a version, a range, an amount or a percentage.
        if (others > 0 || digits < 4) return Shape::Ordinary;
        // A count against its unit (8文字, 6位).
        for (const char32_t *unit = COUNT_UNITS; *unit; ++unit)
            if (s_[end] == (Py_UCS4)*unit) return Shape::Ordinary;
        Py_ssize_t unit = end + (s_[end] == ' '), unit_end = run(unit, is_prose_letter);
        if (unit > end && one_of(unit, unit_end, UNIT_WORDS)) return Shape::Ordinary;
        return Shape::Secret;
    }
    // Letters and digits. An acronym and its number (SHA256, RFC8018,
    // ISO27001), a number and its unit or ordinal (24h, 2FA, 3rd,
    // 12-character), a version (v2): names and counts.
    Py_ssize_t caps = run(begin, end, is_upper);
    if (caps > begin && caps - begin <= 6 &&
        run(caps, end, [](Py_UCS4 x) { return is_digit(x) || x == '-' || x == '.'; }) == end)
        return Shape::Ordinary;
    // The unit is a word in small letters, a Capitalized one (1Password)
    // or a few capitals (2FA, 3DES).
    Py_ssize_t number = run(begin, end, is_digit), unit = run(number, end, [](Py_UCS4 x) { return x == '-'; });
    Py_ssize_t unit_caps = run(unit, end, is_upper), unit_small = run(unit_caps, end, is_lower);
    bool unit_word = unit_small == end && (unit_caps == unit || (unit_caps == unit + 1 && unit_small > unit_caps) ||
                                           (unit_small == unit_caps && unit_caps - unit <= 4));
    bool small_words = run(unit, end, [](Py_UCS4 x) { return !is_upper(x); }) == end && plain_words(unit, end);
    if (number > begin && unit < end && ((unit_word && (end - unit <= 3 || plain_words(unit, end))) || small_words))
        return Shape::Ordinary;
    if ((first == 'v' || first == 'V') && run(begin + 1, end, [](Py_UCS4 x) { return is_digit(x) || x == '.'; }) == end)
        return Shape::Ordinary;
    if (compound_adjective(begin, end)) return Shape::Ordinary;  // base64-encoded, HS256-signed
    if (symbols_inside > 0 || humps >= 5 || (humps >= 4 && upper && lower_case)) return Shape::Random;
    return Shape::Secret;
}

}  // namespace kvl::hooks::redaction
