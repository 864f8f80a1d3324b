// Credentials given to command-line tools: the password or key that a
// database client, remote shell, container registry, key store, TLS tool,
// HTTP client or password-file writer takes by a short flag or as an
// argument. Long flags (--password, -storepass) are labels and go with the
// labelled values; these are the flags whose meaning depends on the tool.
#include "sessionhooks/redaction.hpp"

#include <algorithm>
#include <cstring>

namespace kvl::hooks::redaction {

namespace {

struct Command {
    const char *names;     // "|"-separated
    const char *flags = "";     // short flags followed by the secret (-p secret, -psecret)
    const char *attached = "";  // short flags whose secret is written on to them only (-psecret)
    const char *after = "";     // the word that must come first (docker login), "|"-separated, or ""
    // -u user:password: the flags, and what separates user and password.
    const char *user_flags = "";
    char user_separator = 0;
    // A password given as an argument: its position, when the flag letter
    // `positional_flag` was given (htpasswd -b file user password; any
    // flags when it is 0); 1 less with the flag letter `positional_less`.
    int positional = 0;
    char positional_flag = 0, positional_less = 0;
    // user/password@database as the first argument (sqlplus).
    bool user_slash_password = false;
    // Options are whole words (openssl -key, -kdf): no value is written on
    // to a short flag.
    bool whole_word_options = false;
    // The word "password" before its argument sets it (mysqladmin password x).
    bool password_argument = false;
    // Every argument from `positional` on is one (dscl . -passwd /Users/x old new).
    bool positional_rest = false;
    // Windows' conventions: options start with "/" (/add), a drive (Z:) is
    // no argument, and the options named here take the secret as the next
    // argument (schtasks /RP secret).
    bool windows = false;
    const char *slash_flags = "";
    // NAME= value with a blank between is how it sets a value (sc config
    // svc password= secret).
    bool spaced_values = false;
    // An argument that starts with this mark is a password (ACL SETUSER
    // app on >secret).
    char password_mark = 0;
    // The positional rule holds only under this first argument, "|"-separated
    // (openssl passwd secret, rclone obscure secret), which counts as 1.
    const char *positional_after = "";
    // Options whose value is the next word, which is then no positional
    // argument (openssl passwd -salt xyz secret, htpasswd -b -C 12 file user
    // secret): their names without the dash, "|"-separated.
    const char *value_options = "";
    // Options written /name:value whose value is the secret (xfreerdp /p:secret).
    const char *colon_options = "";
    // Options whose secret is written on to them (rar -hpsecret), "|"-separated.
    const char *attached_options = "";
    // Words after which the next argument is the secret (iwconfig wlan0 key
    // s:secret), "|"-separated, and the settings that are no secret there.
    const char *secret_after = "";
    const char *not_secret = "";
};

const Command COMMANDS[] = {
    {"mysql|mysqldump|mysqladmin|mysqlimport|mysqlshow|mysqlcheck|mysqlpump|mariadb|mariadb-dump", "", "p", "", "", 0,
     0, 0, 0, false, false, true},
    {"sshpass", "p", "", "", "", 0, 0, 0, 0, false},
    {"redis-cli|keydb-cli|valkey-cli", "a", "", "", "", 0, 0, 0, 0, false},
    {"mongo|mongosh|mongodump|mongorestore|mongoexport|mongoimport|mongostat|mongotop", "p", "", "", "", 0, 0, 0, 0,
     false},
    {"sqlcmd|bcp|osql|isql", "P", "", "", "", 0, 0, 0, 0, false},
    {"cqlsh|rdesktop", "p", "", "", "", 0, 0, 0, 0, false},
    {"docker|podman|buildah|skopeo|nerdctl|helm|oras|crane|regctl|az", "p", "", "login", "", 0, 0, 0, 0, false},
    {"twine", "p", "", "upload", "", 0, 0, 0, 0, false},
    // ldappasswd's -s is the new password and -a the old one (ldapsearch's -s a scope).
    {"ldappasswd", "wsa"},
    {"ldapsearch|ldapmodify|ldapadd|ldapdelete|ldapwhoami|ldapcompare|vsql", "w", "", "", "", 0, 0, 0, 0,
     false},
    {"ssh-keygen", "NP", "", "", "", 0, 0, 0, 0, false},
    {"zip|unzip", "P", "", "", "", 0, 0, 0, 0, false},
    {.names = "7z|7za|7zr|unrar|rar", .attached = "p", .attached_options = "hp"},
    {.names = "iwconfig", .secret_after = "key|enc|encryption",
     .not_secret = "off|on|open|restricted|forced|any"},
    {.names = "openssl", .flags = "kK", .positional = 2, .whole_word_options = true, .positional_rest = true,
     .positional_after = "passwd", .value_options = "salt|in"},
    {"useradd|usermod", "p", "", "", "", 0, 0, 0, 0, false},
    {"curl|wget", "", "", "", "uU", ':', 0, 0, 0, false},
    {"http|https|httpie|xh", "", "", "", "a", ':', 0, 0, 0, false},
    {"smbclient|rpcclient|smbget", "", "", "", "U", '%', 0, 0, 0, false},
    {"lftp", "", "", "", "u", ',', 0, 0, 0, false},
    {.names = "htpasswd|mosquitto_passwd", .positional = 3, .positional_flag = 'b', .positional_less = 'n',
     .value_options = "C|r"},
    {.names = "wpa_passphrase", .positional = 2},
    {.names = "rclone", .positional = 2, .positional_after = "obscure"},
    {.names = "xfreerdp|wlfreerdp|sdl-freerdp|xfreerdp3|sdl-freerdp3", .colon_options = "p|gp|pth"},
    {.names = "winrs|winrm|winrm.cmd", .colon_options = "p|password"},
    {"snmpwalk|snmpget|snmpgetnext|snmpset|snmpbulkwalk|snmpbulkget|snmptable|snmptrap|snmpdelta|snmpstatus", "AX"},
    // User administration of operating systems, brokers and chat servers
    // that takes the password as an argument.
    {.names = "net", .after = "user|use", .positional = 3, .windows = true},
    {.names = "schtasks", .windows = true, .slash_flags = "rp|p"},
    {.names = "sc", .windows = true, .spaced_values = true},
    {.names = "ConvertTo-SecureString|convertto-securestring", .positional = 1},
    {.names = "rabbitmqctl", .after = "add_user|change_password|authenticate_user", .positional = 3},
    {.names = "ejabberdctl", .after = "register|change_password|check_password", .positional = 4},
    {.names = "prosodyctl", .after = "register", .positional = 4},
    {.names = "dscl", .positional = 3, .positional_flag = 'w', .positional_rest = true},
    {.names = "ACL|acl", .after = "setuser", .password_mark = '>'},
    {"sqlplus|rman|expdp|impdp|sqlldr|exp|imp", "", "", "", "", 0, 0, 0, 0, true},
    // Tools whose -u names a user and whose -p or -P is no password (a
    // prompt, a group vector): known, so that the rule for any tool is not
    // applied to them.
    {"sudo|su|runuser|doas|crontab|pkill|pgrep|ps|top|htop|lsof|chpst|setpriv", "", "", "", "", 0, 0, 0, 0, false},
};

constexpr int COMMAND_COUNT = (int)(sizeof COMMANDS / sizeof COMMANDS[0]);

bool has(const char *letters, Py_UCS4 c) { return c < 128 && c && std::strchr(letters, (int)c); }

}  // namespace

bool Scanner::takes_password_argument(int command) const { return command >= 0 && COMMANDS[command].password_argument; }

bool Scanner::sets_spaced_values(int command) const { return command >= 0 && COMMANDS[command].spaced_values; }

// Whether [begin, end) is one of the "|"-separated words, in any case
// unless `exact` (options: -C is not -c).
bool Scanner::one_of(Py_ssize_t begin, Py_ssize_t end, const char *words, bool exact) const {
    while (*words) {
        const char *bar = std::strchr(words, '|');
        Py_ssize_t size = bar ? bar - words : (Py_ssize_t)std::strlen(words);
        bool same = size == end - begin;
        for (Py_ssize_t k = 0; same && k < size; ++k)
            same = (exact ? s_[begin + k] : ascii_lower(s_[begin + k])) == (Py_UCS4)(unsigned char)words[k];
        if (same) return true;
        words += size + (bar ? 1 : 0);
    }
    return false;
}

// A tool's name at i (also a path's last part, /usr/bin/mysql,
// C:\...\mysql.exe, and a sudo log's COMMAND=/usr/bin/mysql): its arguments
// on this line are read with its conventions.
void Scanner::note_command(Py_ssize_t i, Py_ssize_t end) {
    if (end - i > 24 || (i > 0 && !is_space(s_[i - 1]) && s_[i - 1] != '/' && s_[i - 1] != '\\' && s_[i - 1] != '(' &&
                         s_[i - 1] != '`' && s_[i - 1] != '|' && s_[i - 1] != ';' && s_[i - 1] != '=' &&
                         !is_quote(s_[i - 1])))
        return;
    if (end < n_ && !is_blank(s_[end]) && !(is_quote(s_[end]) && is_blank(s_[end + 1]))) return;
    if (end - i > 4 && equals_ignoring_case(end - 4, end, ".exe")) end -= 4;
    if (equals_ignoring_case(i, end, "echo") || equals_ignoring_case(i, end, "printf")) {
        piped_secret(end);
        return;
    }
    for (int c = 0; c < COMMAND_COUNT; ++c) {
        for (const char *name = COMMANDS[c].names; *name;) {
            const char *bar = std::strchr(name, '|');
            Py_ssize_t size = bar ? bar - name : (Py_ssize_t)std::strlen(name);
            bool same = size == end - i;
            for (Py_ssize_t k = 0; same && k < size; ++k) same = s_[i + k] == (Py_UCS4)(unsigned char)name[k];
            if (same) {
                command_ = c;
                command_line_ = line_number_;
                command_positional_ = 0;
                command_flags_ = 0;
                positional_under_ = true;
                return;
            }
            name += size + (bar ? 1 : 0);
        }
    }
}

// What echo or printf (ending at `end`) writes into a tool that reads a
// password from its input: echo x | tool --password-stdin (or
// --passwd-on-stdin, --passphrase-fd 0, passwd --stdin), and the part after
// "user:" of what goes into chpasswd.
void Scanner::piped_secret(Py_ssize_t end) {
    Py_ssize_t line_end = end_of_line(end);
    // Inside a process substitution (--data-file=<(echo -n x)), what it
    // writes is the file that the command around it reads.
    Py_ssize_t start = end;
    while (start > 0 && is_letter(s_[start - 1])) --start;
    if (start >= 2 && s_[start - 1] == '(' && s_[start - 2] == '<') {
        if (!reads_secret_input(std::max(line_, start - 256), start - 2)) return;
        Py_ssize_t arg = blanks(end);
        while (s_[arg] == '-' && is_letter(s_[arg + 1])) arg = blanks(run(arg + 1, is_letter));  // echo -n
        bool quoted = is_quote(s_[arg]);
        Py_ssize_t arg_end = quoted ? quoted_end(arg) : run(arg, line_end, [](Py_UCS4 c) { return c != ')'; });
        while (arg_end > arg && is_blank(s_[arg_end - 1])) --arg_end;
        Py_ssize_t inner = arg + quoted, inner_end = arg_end - (quoted && arg_end > inner && s_[arg_end - 1] == s_[arg]);
        if (inner_end > inner && s_[inner] != '$') record({arg, arg_end});
        return;
    }
    // The pipe after this command, found once however many a line holds.
    if (end < pipe_from_ || end > pipe_at_) {
        pipe_from_ = end;
        pipe_at_ = end;
        while (pipe_at_ < line_end && !(s_[pipe_at_] == '|' && s_[pipe_at_ + 1] != '|' && s_[pipe_at_ - 1] != '|'))
            ++pipe_at_;
        // What the piped command reads: a password, a user's password, or neither.
        Py_ssize_t a = blanks(pipe_at_ + 1), b = a;
        bool pass = false, input = false;
        while (b < line_end && s_[b] != '|' && s_[b] != ';' && s_[b] != '&') {
            // Also a secret store given its value on its input (gcloud
            // secrets create x --data-file=-).
            pass |= starts_with_ignoring_case(b, "pass") || starts_with_ignoring_case(b, "pwd") ||
                    starts_with_ignoring_case(b, "secret");
            input |= starts_with_ignoring_case(b, "stdin") || starts_with_ignoring_case(b, "-fd") ||
                     starts_with_ignoring_case(b, "data-file");
            ++b;
        }
        Py_ssize_t first_end = run(a, is_name);
        // sudo -S reads the user's password from its input.
        bool sudo_reads = false;
        if (equals_ignoring_case(a, first_end, "sudo")) {
            for (Py_ssize_t flag = blanks(first_end); s_[flag] == '-' && flag < line_end;) {
                Py_ssize_t flag_end = run(flag, is_name);
                sudo_reads |= equals_ignoring_case(flag, flag_end, "--stdin") ||
                              (s_[flag + 1] != '-' && run(flag + 1, flag_end, [](Py_UCS4 c) { return c != 'S'; }) < flag_end);
                flag = blanks(flag_end);
            }
            first_end = run(a = blanks(first_end), is_name);
        }
        pipe_reader_ = pipe_at_ >= line_end                          ? 0
                       : equals_ignoring_case(a, first_end, "chpasswd") ? 2
                       : (pass && input) || sudo_reads                 ? 1
                                                                      : 0;
    }
    // The first echo before a pipe writes what it reads; the others are
    // inside its words (echo echo ... | chpasswd), read once.
    if (!pipe_reader_ || pipe_read_ == pipe_at_) return;
    pipe_read_ = pipe_at_;
    Py_ssize_t arg = blanks(end);
    while (s_[arg] == '-' && is_letter(s_[arg + 1])) arg = blanks(run(arg + 1, is_letter));  // echo -n
    Py_ssize_t arg_end = pipe_at_;
    while (arg_end > arg && is_blank(s_[arg_end - 1])) --arg_end;
    if (arg_end - arg >= 2 && is_quote(s_[arg]) && s_[arg_end - 1] == s_[arg]) {
        ++arg;
        --arg_end;
    }
    for (Py_ssize_t k = arg; k < arg_end; ++k)
        if (s_[k] == '$') return;  // a variable's value
    if (pipe_reader_ == 2) {
        while (arg < arg_end && s_[arg] != ':') ++arg;
        ++arg;
    }
    if (arg < arg_end) record({arg, arg_end});
}

// Any other tool: a user given by -u, -U, --user or --username, then -p, -P
// or -w with a value that is no number, port or address (psql -U app -p 5432
// and docker run -u 1000 -p 8080:80 keep theirs).
Py_ssize_t Scanner::any_tool_flag(Py_ssize_t i) {
    Py_ssize_t word_end = end_of_word(i);
    bool long_flag = s_[i + 1] == '-';
    Py_ssize_t v = blanks(word_end);
    bool value = v > word_end && v < n_ && s_[v] != '-' && s_[v] != '\n' && s_[v] != '\r';
    if ((!long_flag && word_end == i + 2 && (s_[i + 1] == 'u' || s_[i + 1] == 'U')) ||
        (long_flag && (equals_ignoring_case(i + 2, word_end, "user") || equals_ignoring_case(i + 2, word_end, "username")))) {
        if (value) user_flag_line_ = line_number_;
        return -1;
    }
    if (user_flag_line_ != line_number_ || long_flag || word_end != i + 2 || !has("pPw", s_[i + 1]) || !value) return -1;
    bool quoted = is_quote(s_[v]);
    Py_ssize_t v_end = quoted ? quoted_end(v) : end_of_word(v);
    Py_ssize_t inner = quoted ? v + 1 : v, inner_end = quoted && v_end > inner && s_[v_end - 1] == s_[v] ? v_end - 1 : v_end;
    if (inner_end <= inner || run(inner, inner_end, [](Py_UCS4 c) { return is_digit(c) || c == '.' || c == ':' || c == '-'; }) >= inner_end)
        return -1;
    if (placeholder(inner, inner_end) || s_[inner] == '/' || s_[inner] == '.' || s_[inner] == '~') return -1;
    record({v, v_end});
    return v_end;
}

// A short flag of the current command at i (-p secret, -psecret, -u user:pw).
Py_ssize_t Scanner::command_flag(Py_ssize_t i) {
    if (i > 0 && !is_blank(s_[i - 1])) return -1;
    if (command_ < 0 || command_line_ != line_number_) return any_tool_flag(i);
    const Command &command = COMMANDS[command_];
    Py_ssize_t word_end = end_of_word(i);
    bool long_flag = s_[i + 1] == '-';
    Py_UCS4 letter = s_[i + 1];
    if (!long_flag && is_letter(letter))
        for (Py_ssize_t k = i + 1; k < word_end && is_letter(s_[k]); ++k)
            if (is_lower(s_[k])) command_flags_ |= (Py_ssize_t)1 << (s_[k] - 'a');
    if (!long_flag && *command.value_options && one_of(i + 1, word_end, command.value_options, true)) {
        option_value_at_ = blanks(word_end);
        return -1;
    }
    if (*command.after && command_positional_ == 0) return -1;

    // -u user:password, --user=user:password, --proxy-user user:password
    bool user_flag = !long_flag && word_end == i + 2 && has(command.user_flags, letter);
    if (long_flag && command.user_separator) {
        Py_ssize_t name_end = run(i + 2, is_name);
        user_flag = equals_ignoring_case(i + 2, name_end, "user") || equals_ignoring_case(i + 2, name_end, "proxy-user") ||
                    equals_ignoring_case(i + 2, name_end, "auth");
        if (user_flag && s_[name_end] == '=') word_end = name_end + 1;
        else if (user_flag && name_end != word_end) user_flag = false;
        else if (user_flag) word_end = name_end;
    }
    if (user_flag) {
        Py_ssize_t v = s_[word_end - 1] == '=' ? word_end : blanks(word_end);
        Py_ssize_t quote = is_quote(s_[v]) ? 1 : 0;
        Py_ssize_t v_end = quote ? quoted_end(v) - 1 : end_of_word(v);
        Py_ssize_t at = v + quote;
        while (at < v_end && s_[at] != (Py_UCS4)(unsigned char)command.user_separator) ++at;
        // The password quoted alone (-u user,'secret').
        if (!quote && at < v_end && at + 1 == v_end && is_quote(s_[v_end])) v_end = quoted_end(v_end);
        if (at >= v_end - 1 || placeholder(at + 1, v_end)) return -1;
        record({at + 1, v_end});
        return v_end;
    }
    if (long_flag || !is_letter(letter)) return -1;
    if (Py_ssize_t colon_end = colon_option(i, is_quote(s_[word_end]) ? quoted_end(word_end) : word_end); colon_end > i)
        return colon_end;
    for (const char *option = command.attached_options; *option;) {
        const char *bar = std::strchr(option, '|');
        Py_ssize_t size = bar ? bar - option : (Py_ssize_t)std::strlen(option);
        bool same = word_end > i + 1 + size;
        for (Py_ssize_t k = 0; same && k < size; ++k) same = s_[i + 1 + k] == (Py_UCS4)(unsigned char)option[k];
        Py_ssize_t v = i + 1 + size, inner = v + is_quote(s_[v]);
        Py_ssize_t v_end = is_quote(s_[v]) ? quoted_end(v) : word_end;
        if (same && !placeholder(inner, v_end - (inner > v && v_end > inner && s_[v_end - 1] == s_[v]))) {
            record({v, v_end});
            return v_end;
        }
        option += size + (bar ? 1 : 0);
    }
    bool attached = word_end > i + 2 || is_quote(s_[i + 2]);  // -psecret, -p'secret'
    if (attached && (command.whole_word_options || !has(command.flags, letter)) && !has(command.attached, letter))
        return -1;
    if (!attached && !has(command.flags, letter)) return -1;
    Py_ssize_t v = attached ? i + 2 : blanks(word_end);
    if (!attached && (s_[v] == '-' || s_[v] == '\n' || v >= n_)) return -1;
    Py_ssize_t v_end = is_quote(s_[v]) ? quoted_end(v) : end_of_word(v);
    Py_ssize_t inner = is_quote(s_[v]) ? v + 1 : v, inner_end = is_quote(s_[v]) ? v_end - 1 : v_end;
    if (v_end <= v || placeholder(inner, inner_end)) return -1;
    record({v, v_end});
    return v_end;
}

// An option written /name:value or -name:value whose value is the secret
// (xfreerdp /p:secret, winrs -p:secret) at i, ending at `end`.
Py_ssize_t Scanner::colon_option(Py_ssize_t i, Py_ssize_t end) {
    const Command &command = COMMANDS[command_];
    if (!*command.colon_options) return -1;
    Py_ssize_t name_end = run(i + 1, end, is_alnum), v = name_end + 1;
    if (v == end && s_[name_end] == ':' && is_quote(s_[v])) end = quoted_end(v);  // /p:'secret'
    if (s_[name_end] != ':' || !one_of(i + 1, name_end, command.colon_options, true) || v >= end) return -1;
    Py_ssize_t inner = v + is_quote(s_[v]), inner_end = end - (is_quote(s_[v]) && end > inner && s_[end - 1] == s_[v]);
    if (placeholder(inner, inner_end)) return -1;
    record({v, end});
    return end;
}

// An option written /name:value on any command line whose name says it
// takes a password (/p:, /pass:, /password:, /pwd:), as Windows tools write
// them: its whole value, whatever marks it holds; not a build's property
// (/p:Configuration=Release) nor a variable.
Py_ssize_t Scanner::slash_password_option(Py_ssize_t i) {
    Py_ssize_t name_end = run(i + 1, std::min(n_, i + 10), is_letter);
    if (s_[name_end] != ':' || !one_of(i + 1, name_end, "p|pass|password|passwd|pwd|pw")) return -1;
    Py_ssize_t v = name_end + 1;
    bool quoted = is_quote(s_[v]);
    Py_ssize_t v_end = quoted ? quoted_end(v) : end_of_word(v);
    Py_ssize_t inner = v + quoted, inner_end = v_end - (quoted && v_end > inner && s_[v_end - 1] == s_[v]);
    if (inner_end <= inner || placeholder(inner, inner_end) || s_[inner] == '$' || s_[inner] == '%') return -1;
    Py_ssize_t property = run(inner, inner_end, [](Py_UCS4 c) { return is_word(c) || c == '.'; });
    if (name_end == i + 2 && property < inner_end && s_[property] == '=' && is_letter(s_[inner]) &&
        readable(inner, property) && !digits_then_letters(inner, property))
        return -1;
    record({v, v_end});
    return v_end;
}

// An argument (not a flag) of the current command at i.
Py_ssize_t Scanner::command_argument(Py_ssize_t i) {
    if (command_ < 0 || command_line_ != line_number_ || i == 0 || !is_blank(s_[i - 1])) return -1;
    // The next command; a redirection, whose file is no argument and after
    // which a command line seldom goes on with its own.
    const Command &command = COMMANDS[command_];
    if (s_[i] == '&' || s_[i] == '|' || s_[i] == ';' || s_[i] == '<' || (s_[i] == '>' && command.password_mark != '>')) {
        command_ = -1;
        return -1;
    }
    Py_ssize_t end = is_quote(s_[i]) ? quoted_end(i) : end_of_word(i);
    if (command.windows && s_[i] == '/') {
        // An option; the secret after those that take one.
        Py_ssize_t name_end = run(i + 1, end, is_alnum);
        if (name_end != end || !one_of(i + 1, end, command.slash_flags)) return -1;
        Py_ssize_t v = blanks(end), v_end = is_quote(s_[v]) ? quoted_end(v) : end_of_word(v);
        Py_ssize_t inner = v + is_quote(s_[v]), inner_end = v_end - (is_quote(s_[v]) && v_end > inner);
        if (v == end || v_end <= v || s_[v] == '/' || placeholder(inner, inner_end) || s_[inner] == '*') return -1;
        record({v, v_end});
        return v_end;
    }
    if (command.windows && end == i + 2 && is_letter(s_[i]) && s_[i + 1] == ':') return -1;  // a drive
    if (s_[i] == '/' && *COMMANDS[command_].colon_options) return colon_option(i, end);
    if (i == option_value_at_) return -1;  // an option's value
    ++command_positional_;
    if (*command.secret_after) {
        // The word before, past an index in brackets (key [2] s:secret).
        Py_ssize_t before_end = i;
        while (before_end > line_ && is_blank(s_[before_end - 1])) --before_end;
        Py_ssize_t before = before_end;
        while (before > line_ && !is_blank(s_[before - 1])) --before;
        if (s_[before] == '[' && before > line_) {
            before_end = before;
            while (before_end > line_ && is_blank(s_[before_end - 1])) --before_end;
            before = before_end;
            while (before > line_ && !is_blank(s_[before - 1])) --before;
        }
        Py_ssize_t inner = i + is_quote(s_[i]), inner_end = end - (is_quote(s_[i]) && end > inner && s_[end - 1] == s_[i]);
        if (one_of(before, before_end, command.secret_after) && s_[i] != '[' && !one_of(i, end, command.not_secret) &&
            inner_end > inner && !placeholder(inner, inner_end) && s_[inner] != '$') {
            record({i, end});
            return end;
        }
    }
    // Under another subcommand no argument is the password.
    if (command_positional_ == 1 && *command.positional_after) positional_under_ = one_of(i, end, command.positional_after);
    if (command.password_mark && s_[i] == (Py_UCS4)command.password_mark && command_positional_ > 1) {
        Py_ssize_t mark_end = run(i + 1, [](Py_UCS4 c) { return c && !is_space(c); });
        if (mark_end == i + 1) return -1;
        record({i + 1, mark_end});
        return mark_end;
    }
    if (*command.after && command_positional_ == 1 && !one_of(i, end, command.after)) {
        command_ = -1;  // docker run -p 8080:80: a port, not a password
        return -1;
    }
    if (command.user_slash_password && command_positional_ == 1) {
        Py_ssize_t slash = i;
        while (slash < end && s_[slash] != '/') ++slash;
        Py_ssize_t at = slash;
        while (at < end && s_[at] != '@') ++at;
        if (slash < end && at > slash + 1 && !placeholder(slash + 1, at)) {
            record({slash + 1, at});
            return at;
        }
    }
    if (command.positional && positional_under_) {
        bool given = !command.positional_flag || (command_flags_ >> (command.positional_flag - 'a') & 1);
        bool less = command.positional_less && (command_flags_ >> (command.positional_less - 'a') & 1);
        int position = command.positional - (less ? 1 : 0);
        bool at = command.positional_rest ? command_positional_ >= position : command_positional_ == position;
        Py_ssize_t inner = i + is_quote(s_[i]), inner_end = end - (is_quote(s_[i]) && end > inner && s_[end - 1] == s_[i]);
        // Not a variable, a value computed in brackets, or "*" (prompt for it).
        bool literal = inner_end > inner && !placeholder(inner, inner_end) && s_[inner] != '(' && s_[inner] != '$' &&
                       !(inner_end == inner + 1 && s_[inner] == '*');
        if (given && at && literal) {
            record({i, end});
            return end;
        }
    }
    return -1;
}

namespace {

// What a command line that prints a credential holds: a decoding, or a
// credential's name (kubectl get secret x -o jsonpath='{.data.password}',
// argocd admin initial-password, pass show mail/work).
const char *const PRINTS_CREDENTIAL[] = {"base64 -d", "base64 --decode", "base64 -D", "b64decode", "password", "passwd",
                                         "secret", "token", "passphrase", "credential", "pass show", "gopass show"};

}  // namespace

// The one word on the line at i that the command line before it printed,
// when that command reads out a credential (its prompt or a fenced block
// shows it is one): the word, or -1.
Py_ssize_t Scanner::printed_secret(Py_ssize_t i) {
    if (i < 2) return -1;
    Py_ssize_t body = blanks(i), line_end = end_of_line(i);
    Py_ssize_t value_end = run(body, line_end, [](Py_UCS4 c) { return !is_blank(c); });
    if (value_end - body < 6 || value_end - body > 128 || blanks(value_end) < line_end) return -1;
    Py_ssize_t previous_end = i - 1 - (s_[i - 2] == '\r'), previous = previous_end;
    while (previous > 0 && s_[previous - 1] != '\n' && previous_end - previous < 512) --previous;
    if (previous > 0 && s_[previous - 1] != '\n') return -1;
    Py_ssize_t command = blanks(previous);
    bool prompt = (s_[command] == '$' || s_[command] == '#' || s_[command] == '%' || s_[command] == '>') &&
                  is_blank(s_[command + 1]);
    if (!prompt && !in_fence_) return -1;
    bool prints = false;
    for (Py_ssize_t k = command; k < previous_end && !prints; ++k)
        for (const char *words : PRINTS_CREDENTIAL) prints |= starts_with_ignoring_case(k, words);
    // Hex of a commit or a digest is the content rules' to judge.
    if (!prints || value_shape(body, value_end) == Shape::Ordinary || run(body, value_end, is_lower_hex) == value_end)
        return -1;
    record({body, value_end});
    return value_end;
}

// The credential a package manager's command stores for a registry
// (composer config http-basic.repo.example.com user x, poetry config
// http-basic.corp user x, composer config gitlab-token.example.com x,
// bundle config set --global gems.example.com user:x), at the argument i.
Py_ssize_t Scanner::package_credential(Py_ssize_t i) {
    Py_ssize_t command = blanks(line_);
    command += starts_with(command, "$ ") ? 2 : 0;
    Py_ssize_t command_end = run(command, std::min(n_, command + 16), is_lower);
    bool composer = one_of(command, command_end, "composer|poetry", true);
    bool bundle = one_of(command, command_end, "bundle", true);
    if ((!composer && !bundle) || !starts_with(blanks(command_end), "config")) return -1;
    Py_ssize_t end = end_of_word(i);
    if (bundle) {
        // user:password after the registry's host.
        Py_ssize_t colon = run(i, end, [](Py_UCS4 c) { return c != ':'; });
        Py_ssize_t host = i - 1;
        while (host > line_ && is_blank(s_[host - 1])) --host;
        Py_ssize_t host_end = host;
        while (host > line_ && !is_blank(s_[host - 1])) --host;
        bool after_host = run(host, host_end, [](Py_UCS4 c) { return c != '.'; }) < host_end && s_[host] != '-';
        if (colon == i || colon + 1 >= end || !after_host || s_[colon + 1] == '/' || placeholder(colon + 1, end)) return -1;
        record({colon + 1, end});
        return end;
    }
    // A user, then the password (http-basic, bitbucket-oauth's key and
    // secret), or the token alone.
    int skip = starts_with(i, "http-basic.") || starts_with(i, "bitbucket-oauth.") ? 1 : 0;
    if (!skip && !starts_with(i, "github-oauth.") && !starts_with(i, "gitlab-token.") && !starts_with(i, "gitlab-oauth.") &&
        !starts_with(i, "bearer."))
        return -1;
    Py_ssize_t v = blanks(end);
    for (; skip > 0 && v < n_ && !is_space(s_[v]); --skip) v = blanks(end_of_word(v));
    Py_ssize_t v_end = is_quote(s_[v]) ? quoted_end(v) : end_of_word(v);
    if (v_end <= v || s_[v] == '\n' || s_[v] == '\r' || placeholder(v + is_quote(s_[v]), v_end - is_quote(s_[v]))) return -1;
    record({v, v_end});
    return v_end;
}

// Whether the line sets a value in a secret store or a CI's secrets (aws
// ssm put-parameter, gh secret set, az keyvault secret set): a word of the
// line names one.
bool Scanner::secret_store_line() {
    if (secret_store_at_ == line_number_) return secret_store_;
    secret_store_at_ = line_number_;
    secret_store_ = false;
    Py_ssize_t line_end = end_of_line(line_);
    for (Py_ssize_t k = blanks(line_); k < line_end && !secret_store_;) {
        Py_ssize_t word_end = run(k, line_end, is_name);
        if (word_end == k) {
            ++k;
            continue;
        }
        secret_store_ = one_of(k, word_end, "secret|secrets|secretsmanager|ssm|keyvault|secret-manager|secretmanager");
        k = word_end;
    }
    return secret_store_;
}

// An option that gives a secret store the value it keeps (--value x,
// --secret-string=x, gh's --body x or -b x, --from-literal=name=x).
Py_ssize_t Scanner::secret_store_option(Py_ssize_t i) {
    if (i > 0 && !is_blank(s_[i - 1])) return -1;
    Py_ssize_t name = run(i, [](Py_UCS4 c) { return c == '-'; }), name_end = run(name, is_name);
    bool long_option = name == i + 2 &&
                       one_of(name, name_end, "value|body|secret-string|secret-binary|secret-value|from-literal|string-value");
    bool short_option = name == i + 1 && name_end == name + 1 && s_[name] == 'b';
    bool attached = short_option && is_quote(s_[name_end]);  // -b'secret'
    if ((!long_option && !short_option) || (s_[name_end] != '=' && !is_blank(s_[name_end]) && !attached) ||
        !secret_store_line())
        return -1;
    Py_ssize_t v = s_[name_end] == '=' || attached ? name_end + (!attached) : blanks(name_end);
    if (v >= n_ || s_[v] == '-' || s_[v] == '\n' || s_[v] == '\r') return -1;
    bool quoted = is_quote(s_[v]);
    Py_ssize_t v_end = quoted ? quoted_end(v) : end_of_word(v);
    Py_ssize_t inner = v + quoted, inner_end = v_end - (quoted && v_end > inner && s_[v_end - 1] == s_[v]);
    if (equals_ignoring_case(name, name_end, "from-literal")) {  // its key names the value
        while (inner < inner_end && s_[inner] != '=') ++inner;
        v = ++inner;
        if (quoted) v_end = inner_end;
    }
    if (inner_end <= inner || placeholder(inner, inner_end) || s_[inner] == '$' || s_[inner] == '@' ||
        starts_with(inner, "file://") || starts_with(inner, "fileb://"))
        return -1;
    record({v, v_end});
    return v_end;
}

// Whether the command that [from, at) ends reads a secret from its input:
// a password (--password-stdin, --passphrase-fd 0, passwd --stdin), users'
// passwords (chpasswd), or a secret store's value.
bool Scanner::reads_secret_input(Py_ssize_t from, Py_ssize_t at) const {
    bool pass = false, input = false;
    for (Py_ssize_t k = at; k > from; --k) {
        Py_UCS4 c = s_[k - 1];
        if (c == '|' || c == ';' || c == '&') break;
        pass |= starts_with_ignoring_case(k - 1, "pass") || starts_with_ignoring_case(k - 1, "pwd") ||
                starts_with_ignoring_case(k - 1, "secret");
        input |= starts_with_ignoring_case(k - 1, "stdin") || starts_with_ignoring_case(k - 1, "-fd") ||
                 starts_with_ignoring_case(k - 1, "data-file") || starts_with_ignoring_case(k - 1, "chpasswd") ||
                 starts_with_ignoring_case(k - 1, "secret");
    }
    return pass && input;
}

// What a here-string (<<< 'x') or a here-document (<<EOF) gives a command
// that reads a secret from its input.
Py_ssize_t Scanner::fed_input(Py_ssize_t i) {
    bool here_document = s_[i + 2] != '<';
    // A here-document may also feed the command its line pipes into (cat <<EOF | docker login --password-stdin).
    if (!reads_secret_input(std::max(line_, i - 256), i) &&
        !(here_document && reads_secret_input(i, std::min(end_of_line(i), i + 256))))
        return -1;
    if (here_document) {
        Py_ssize_t body, body_end = heredoc_body(i, body, true);
        if (body_end < 0) return -1;
        record({body, body_end});
        return body_end;
    }
    Py_ssize_t v = blanks(i + 3);
    bool quoted = is_quote(s_[v]);
    Py_ssize_t v_end = quoted ? quoted_end(v) : end_of_word(v);
    Py_ssize_t inner = v + quoted, inner_end = v_end - (quoted && v_end > inner && s_[v_end - 1] == s_[v]);
    if (inner_end <= inner || placeholder(inner, inner_end) || s_[inner] == '$') return -1;
    record({v, v_end});
    return v_end;
}

// A here-document opened at v (<<EOF, <<-'EOF', <<~EOT of HCL) at its line's
// end, or before more of a `command`: where its body begins (`body`) and ends, before the closing word's
// line; -1 when there is none (`body` is -1 too when v opens none). A body
// that never closes runs to the end of what was read.
Py_ssize_t Scanner::heredoc_body(Py_ssize_t v, Py_ssize_t &body, bool command) {
    body = -1;
    if (s_[v] != '<' || s_[v + 1] != '<' || s_[v + 2] == '<') return -1;
    Py_ssize_t word = v + 2 + (s_[v + 2] == '-' || s_[v + 2] == '~');
    Py_UCS4 quote = is_quote(s_[word]) ? s_[word] : 0;
    word += quote != 0;
    Py_ssize_t word_end = run(word, std::min(n_, word + 32), is_word);
    if (word_end == word || (quote && s_[word_end] != quote)) return -1;
    Py_ssize_t after = command ? end_of_line(word_end) : blanks(word_end + (quote != 0));
    if (after < n_ && s_[after] != '\n' && s_[after] != '\r') return -1;
    body = after + (s_[after] == '\r' && s_[after + 1] == '\n' ? 2 : 1);
    Py_ssize_t end = body, last = -1;
    for (int lines = 0; end < n_ && lines < 1000; ++lines) {
        Py_ssize_t text = blanks(end), line_end = end_of_line(end);
        Py_ssize_t closing = text + (word_end - word);
        bool closes = closing <= n_ && blanks(closing) == line_end;
        for (Py_ssize_t k = 0; closes && k < word_end - word; ++k) closes = s_[text + k] == s_[word + k];
        if (closes) break;
        if (line_end > text) last = line_end;
        end = line_end + (s_[line_end] == '\r' && s_[line_end + 1] == '\n' ? 2 : 1);
    }
    if (last < 0) return -1;
    Py_ssize_t text = blanks(body);
    if (end_of_line(text) == last && placeholder(text, last)) return -1;  // default = <<EOT\n${var.x}\nEOT
    return last;
}

// The key-value store's AUTH [user] password, typed at its prompt
// (127.0.0.1:6379> auth secret), given to its client (redis-cli AUTH secret),
// quoted as code or written in a sentence. In a command the last argument
// is the password, whatever it reads; elsewhere only one of a secret's
// shape is (not "AUTH required").
Py_ssize_t Scanner::store_auth(Py_ssize_t i) {
    bool capitals = starts_with(i, "AUTH");
    if ((!capitals && !starts_with(i, "auth")) || !is_blank(s_[i + 4])) return -1;
    Py_ssize_t before = i;
    while (before > line_ && is_blank(s_[before - 1])) --before;
    bool prompt = before > line_ && s_[before - 1] == '>';
    bool client = false;
    for (Py_ssize_t k = std::max(line_, i - 160); k + 9 <= before && !client; ++k) client = starts_with(k, "redis-cli");
    if (!capitals && !prompt && !client) return -1;
    bool command = prompt || client || (before > 0 && s_[before - 1] == '`');
    auto argument_end = [&](Py_ssize_t at) { return is_quote(s_[at]) ? quoted_end(at) : end_of_word(at); };
    auto line_ends = [&](Py_ssize_t at) {
        Py_UCS4 c = s_[blanks(at)];
        return !c || c == '\n' || c == '\r' || c == '`';
    };
    auto literal = [&](Py_ssize_t at, Py_ssize_t end) {
        Py_ssize_t inner = at + is_quote(s_[at]), inner_end = end - (is_quote(s_[at]) && end > inner && s_[end - 1] == s_[at]);
        return inner_end > inner && !placeholder(inner, inner_end) && s_[inner] != '-';
    };
    Py_ssize_t first = blanks(i + 4);
    if (line_ends(first)) return -1;
    Py_ssize_t first_end = argument_end(first), second = blanks(first_end);
    Py_ssize_t second_end = line_ends(first_end) ? second : argument_end(second);
    Py_ssize_t value = -1, value_end = -1;
    if (second_end > second && literal(second, second_end) &&
        ((command && line_ends(second_end)) || value_shape(second, second_end) != Shape::Ordinary)) {
        value = second;
        value_end = second_end;
    } else if (literal(first, first_end) &&
               ((command && line_ends(first_end)) || value_shape(first, first_end) != Shape::Ordinary)) {
        value = first;
        value_end = first_end;
    }
    if (value < 0) return -1;
    record({value, value_end});
    return value_end;
}

// The key-value store's own password settings, in its configuration file
// (requirepass secret, masterauth secret) or set at run time (CONFIG SET
// requirepass secret): the value after the name.
Py_ssize_t Scanner::store_password_setting(Py_ssize_t i) {
    Py_ssize_t name_end = run(i, std::min(n_, i + 12), is_letter);
    if ((!equals_ignoring_case(i, name_end, "requirepass") && !equals_ignoring_case(i, name_end, "masterauth")) ||
        !is_blank(s_[name_end]))
        return -1;
    Py_ssize_t before = i;
    while (before > line_ && is_blank(s_[before - 1])) --before;
    Py_ssize_t set = before - 3;
    while (set > line_ && is_blank(s_[set - 1])) --set;
    bool config_set = before - 3 >= line_ && equals_ignoring_case(before - 3, before, "set") && set - 6 >= line_ &&
                      equals_ignoring_case(set - 6, set, "config");
    if (!starts_line(i) && !config_set) return -1;
    Py_ssize_t value = blanks(name_end);
    bool quoted = is_quote(s_[value]);
    Py_ssize_t end = quoted ? quoted_end(value) : end_of_word(value);
    Py_ssize_t inner = value + quoted, inner_end = end - (quoted && end > inner && s_[end - 1] == s_[value]);
    if (inner_end <= inner || placeholder(inner, inner_end)) return -1;
    record({value, end});
    return end;
}

}  // namespace kvl::hooks::redaction
