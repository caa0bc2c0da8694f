#include "framework/resource_script.h"

#include "framework/constants.h"

#include <QHash>

#include <optional>
#include <set>

namespace tw::framework {

namespace {

const QHash<QString, uint32_t>& StyleNames() {
    static const QHash<QString, uint32_t> names = {
        {"WS_OVERLAPPED", WS_OVERLAPPED},
        {"WS_POPUP", WS_POPUP},
        {"WS_CHILD", WS_CHILD},
        {"WS_MINIMIZE", WS_MINIMIZE},
        {"WS_VISIBLE", WS_VISIBLE},
        {"WS_DISABLED", WS_DISABLED},
        {"WS_CLIPSIBLINGS", WS_CLIPSIBLINGS},
        {"WS_CLIPCHILDREN", WS_CLIPCHILDREN},
        {"WS_MAXIMIZE", WS_MAXIMIZE},
        {"WS_CAPTION", WS_CAPTION},
        {"WS_BORDER", WS_BORDER},
        {"WS_DLGFRAME", WS_DLGFRAME},
        {"WS_VSCROLL", WS_VSCROLL},
        {"WS_HSCROLL", WS_HSCROLL},
        {"WS_SYSMENU", WS_SYSMENU},
        {"WS_THICKFRAME", WS_THICKFRAME},
        {"WS_GROUP", WS_GROUP},
        {"WS_TABSTOP", WS_TABSTOP},
        {"WS_MINIMIZEBOX", WS_MINIMIZEBOX},
        {"WS_MAXIMIZEBOX", WS_MAXIMIZEBOX},
        {"WS_EX_DLGMODALFRAME", WS_EX_DLGMODALFRAME},
        {"WS_EX_TOPMOST", WS_EX_TOPMOST},
        {"WS_EX_TRANSPARENT", WS_EX_TRANSPARENT},
        {"WS_EX_CLIENTEDGE", WS_EX_CLIENTEDGE},
        {"WS_EX_STATICEDGE", WS_EX_STATICEDGE},
        {"WS_EX_APPWINDOW", WS_EX_APPWINDOW},
        {"DS_ABSALIGN", DS_ABSALIGN},
        {"DS_SYSMODAL", DS_SYSMODAL},
        {"DS_FIXEDSYS", DS_FIXEDSYS},
        {"DS_3DLOOK", DS_3DLOOK},
        {"DS_SETFONT", DS_SETFONT},
        {"DS_MODALFRAME", DS_MODALFRAME},
        {"DS_SETFOREGROUND", DS_SETFOREGROUND},
        {"DS_CENTER", DS_CENTER},
        {"DS_SHELLFONT", DS_SHELLFONT},
        {"BS_PUSHBUTTON", BS_PUSHBUTTON},
        {"BS_DEFPUSHBUTTON", BS_DEFPUSHBUTTON},
        {"BS_CHECKBOX", BS_CHECKBOX},
        {"BS_AUTOCHECKBOX", BS_AUTOCHECKBOX},
        {"BS_RADIOBUTTON", BS_RADIOBUTTON},
        {"BS_3STATE", BS_3STATE},
        {"BS_AUTO3STATE", BS_AUTO3STATE},
        {"BS_GROUPBOX", BS_GROUPBOX},
        {"BS_AUTORADIOBUTTON", BS_AUTORADIOBUTTON},
        {"BS_LEFTTEXT", BS_LEFTTEXT},
        {"BS_LEFT", BS_LEFT},
        {"BS_RIGHT", BS_RIGHT},
        {"BS_CENTER", BS_CENTER},
        {"BS_MULTILINE", BS_MULTILINE},
        {"BS_FLAT", BS_FLAT},
        {"ES_LEFT", ES_LEFT},
        {"ES_CENTER", ES_CENTER},
        {"ES_RIGHT", ES_RIGHT},
        {"ES_MULTILINE", ES_MULTILINE},
        {"ES_UPPERCASE", ES_UPPERCASE},
        {"ES_LOWERCASE", ES_LOWERCASE},
        {"ES_PASSWORD", ES_PASSWORD},
        {"ES_AUTOVSCROLL", ES_AUTOVSCROLL},
        {"ES_AUTOHSCROLL", ES_AUTOHSCROLL},
        {"ES_NOHIDESEL", ES_NOHIDESEL},
        {"ES_READONLY", ES_READONLY},
        {"ES_WANTRETURN", ES_WANTRETURN},
        {"ES_NUMBER", ES_NUMBER},
        {"SS_LEFT", SS_LEFT},
        {"SS_CENTER", SS_CENTER},
        {"SS_RIGHT", SS_RIGHT},
        {"SS_SIMPLE", SS_SIMPLE},
        {"SS_LEFTNOWORDWRAP", SS_LEFTNOWORDWRAP},
        {"SS_NOPREFIX", SS_NOPREFIX},
        {"SS_NOTIFY", SS_NOTIFY},
        {"SS_CENTERIMAGE", SS_CENTERIMAGE},
        {"SS_SUNKEN", SS_SUNKEN},
        {"SS_ENDELLIPSIS", SS_ENDELLIPSIS},
        {"SS_PATHELLIPSIS", SS_PATHELLIPSIS},
        {"SS_WORDELLIPSIS", SS_WORDELLIPSIS},
        {"CBS_SIMPLE", CBS_SIMPLE},
        {"CBS_DROPDOWN", CBS_DROPDOWN},
        {"CBS_DROPDOWNLIST", CBS_DROPDOWNLIST},
        {"CBS_AUTOHSCROLL", CBS_AUTOHSCROLL},
        {"CBS_SORT", CBS_SORT},
        {"CBS_HASSTRINGS", CBS_HASSTRINGS},
        {"LVS_ICON", LVS_ICON},
        {"LVS_REPORT", LVS_REPORT},
        {"LVS_SMALLICON", LVS_SMALLICON},
        {"LVS_LIST", LVS_LIST},
        {"LVS_SINGLESEL", LVS_SINGLESEL},
        {"LVS_SHOWSELALWAYS", LVS_SHOWSELALWAYS},
        {"LVS_SORTASCENDING", LVS_SORTASCENDING},
        {"LVS_SORTDESCENDING", LVS_SORTDESCENDING},
        {"LVS_EDITLABELS", LVS_EDITLABELS},
        {"LVS_ALIGNLEFT", LVS_ALIGNLEFT},
        {"LVS_NOCOLUMNHEADER", LVS_NOCOLUMNHEADER},
        {"LVS_NOSORTHEADER", LVS_NOSORTHEADER},
        {"TVS_HASBUTTONS", TVS_HASBUTTONS},
        {"TVS_HASLINES", TVS_HASLINES},
        {"TVS_LINESATROOT", TVS_LINESATROOT},
        {"TVS_EDITLABELS", TVS_EDITLABELS},
        {"TVS_DISABLEDRAGDROP", TVS_DISABLEDRAGDROP},
        {"TVS_SHOWSELALWAYS", TVS_SHOWSELALWAYS},
        {"TVS_CHECKBOXES", TVS_CHECKBOXES},
        {"TVS_TRACKSELECT", TVS_TRACKSELECT},
        {"TVS_SINGLEEXPAND", TVS_SINGLEEXPAND},
        {"TVS_FULLROWSELECT", TVS_FULLROWSELECT},
        {"TVS_NOSCROLL", TVS_NOSCROLL},
        {"TVS_NOHSCROLL", TVS_NOHSCROLL},
        {"PBS_SMOOTH", PBS_SMOOTH},
        {"PBS_VERTICAL", PBS_VERTICAL},
    };
    return names;
}

const QHash<QString, unsigned>& MenuFlagNames() {
    static const QHash<QString, unsigned> names = {
        {"GRAYED", MF_GRAYED},       {"INACTIVE", MF_DISABLED},
        {"CHECKED", MF_CHECKED},     {"MENUBARBREAK", MF_MENUBARBREAK},
        {"MENUBREAK", MF_MENUBREAK}, {"HELP", MF_HELP},
    };
    return names;
}

enum class Tok { Ident, Number, String, Comma, Pipe, Minus, LParen, RParen, Begin, End, Eof };

struct Token {
    Tok type = Tok::Eof;
    QString text;  // identifier (upper-cased) or string contents
    int64_t value = 0;
    int line = 0;
};

// Bounds a pathological script's nesting (pop-ups, parentheses) so parsing cannot exhaust
// the stack.
constexpr int kMaxDepth = 32;

class Lexer {
  public:
    explicit Lexer(QStringView text) : text_(text) {}

    bool run(std::vector<Token>* tokens, QString* error) {
        while (true) {
            skipSpaceAndComments();
            if (!error_.isEmpty()) break;
            if (pos_ >= text_.size()) {
                tokens->push_back({Tok::Eof, {}, 0, line_});
                return true;
            }
            if (text_[pos_] == u'#') {
                if (!directive()) break;
                continue;
            }
            Token t;
            if (!next(&t)) break;
            tokens->push_back(std::move(t));
        }
        *error = error_;
        return false;
    }

  private:
    QChar peek(qsizetype ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : QChar();
    }

    void fail(const QString& what) { error_ = QStringLiteral("line %1: %2").arg(line_).arg(what); }

    void skipSpaceAndComments() {
        while (pos_ < text_.size()) {
            const QChar c = text_[pos_];
            if (c == u'\n') {
                ++line_;
                ++pos_;
            } else if (c.isSpace() || c == QChar(0xFEFF)) {
                ++pos_;
            } else if (c == u'/' && peek(1) == u'/') {
                while (pos_ < text_.size() && text_[pos_] != u'\n') ++pos_;
            } else if (c == u'/' && peek(1) == u'*') {
                const int startLine = line_;
                pos_ += 2;
                while (pos_ < text_.size() && !(text_[pos_] == u'*' && peek(1) == u'/')) {
                    if (text_[pos_] == u'\n') ++line_;
                    ++pos_;
                }
                if (pos_ >= text_.size()) {
                    line_ = startLine;
                    fail(QStringLiteral("unterminated comment"));
                    return;
                }
                pos_ += 2;
            } else {
                return;
            }
        }
    }

    bool next(Token* t) {
        t->line = line_;
        const QChar c = text_[pos_];
        if (c == u'"') return string(t);
        if (c.isDigit()) return number(t);
        if (c.isLetter() || c == u'_') {
            t->text = identifier();
            if (const auto it = defines_.constFind(t->text); it != defines_.cend()) {
                t->type = Tok::Number;  // a defined name stands for its number
                t->value = *it;
            } else if (t->text == u"BEGIN") {
                t->type = Tok::Begin;
            } else if (t->text == u"END") {
                t->type = Tok::End;
            } else {
                t->type = Tok::Ident;
            }
            return true;
        }
        ++pos_;
        switch (c.unicode()) {
            case u',':
                t->type = Tok::Comma;
                return true;
            case u'|':
                t->type = Tok::Pipe;
                return true;
            case u'-':
                t->type = Tok::Minus;
                return true;
            case u'(':
                t->type = Tok::LParen;
                return true;
            case u')':
                t->type = Tok::RParen;
                return true;
            case u'{':
                t->type = Tok::Begin;
                return true;
            case u'}':
                t->type = Tok::End;
                return true;
            default:
                break;
        }
        fail(QStringLiteral("unexpected character '%1'").arg(c));
        return false;
    }

    // Letters, digits and '_', upper-cased.
    QString identifier() {
        const qsizetype start = pos_;
        while (pos_ < text_.size() && (text_[pos_].isLetterOrNumber() || text_[pos_] == u'_'))
            ++pos_;
        return text_.mid(start, pos_ - start).toString().toUpper();
    }

    // Spaces and tabs within the line.
    void skipBlanks() {
        while (pos_ < text_.size() && (text_[pos_] == u' ' || text_[pos_] == u'\t')) ++pos_;
    }

    // "#define NAME number" on a line of its own: from there on the name stands for the number.
    bool directive() {
        for (qsizetype i = pos_ - 1; i >= 0 && text_[i] != u'\n'; --i) {
            if (!text_[i].isSpace() && text_[i] != QChar(0xFEFF)) {
                fail(QStringLiteral("'#' must start a line"));
                return false;
            }
        }
        ++pos_;
        const QString word = identifier();
        if (word != u"DEFINE") {
            fail(QStringLiteral("unsupported directive #%1").arg(word.toLower()));
            return false;
        }
        skipBlanks();
        if (pos_ >= text_.size() || !(text_[pos_].isLetter() || text_[pos_] == u'_')) {
            fail(QStringLiteral("expected a name after #define"));
            return false;
        }
        const QString name = identifier();
        skipBlanks();
        Token value;
        if (pos_ >= text_.size() || !text_[pos_].isDigit()) {
            fail(QStringLiteral("expected a number for %1").arg(name));
            return false;
        }
        if (!number(&value)) return false;
        skipBlanks();
        if (pos_ < text_.size() && text_[pos_] == u'/' && peek(1) == u'/')
            while (pos_ < text_.size() && text_[pos_] != u'\n') ++pos_;
        if (pos_ < text_.size() && text_[pos_] != u'\n' && text_[pos_] != u'\r') {
            fail(QStringLiteral("unexpected text after #define %1").arg(name));
            return false;
        }
        if (name == u"BEGIN" || name == u"END" || name == u"DEFINE") {
            fail(QStringLiteral("%1 cannot be defined").arg(name));
            return false;
        }
        if (const auto it = defines_.constFind(name); it != defines_.cend() && *it != value.value) {
            fail(QStringLiteral("%1 defined twice").arg(name));
            return false;
        }
        defines_.insert(name, value.value);
        return true;
    }

    bool number(Token* t) {
        const qsizetype start = pos_;
        int base = 10;
        if (text_[pos_] == u'0' && (peek(1) == u'x' || peek(1) == u'X')) {
            base = 16;
            pos_ += 2;
        }
        const qsizetype digits = pos_;
        while (pos_ < text_.size() && (base == 16 ? isHex(text_[pos_]) : text_[pos_].isDigit()))
            ++pos_;
        if (pos_ == digits) {
            fail(QStringLiteral("malformed number"));
            return false;
        }
        bool ok = false;
        const uint64_t v = text_.mid(digits, pos_ - digits).toULongLong(&ok, base);
        if (!ok || v > 0xFFFFFFFFull) {
            fail(QStringLiteral("number out of range: %1").arg(text_.mid(start, pos_ - start)));
            return false;
        }
        while (pos_ < text_.size() && (text_[pos_] == u'L' || text_[pos_] == u'l' ||
                                       text_[pos_] == u'U' || text_[pos_] == u'u'))
            ++pos_;
        if (pos_ < text_.size() && (text_[pos_].isLetterOrNumber() || text_[pos_] == u'_')) {
            fail(QStringLiteral("malformed number"));
            return false;
        }
        t->type = Tok::Number;
        t->value = int64_t(v);
        return true;
    }

    static bool isHex(QChar c) {
        return c.isDigit() || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    }

    bool string(Token* t) {
        ++pos_;  // opening quote
        QString out;
        while (true) {
            if (pos_ >= text_.size() || text_[pos_] == u'\n') {
                fail(QStringLiteral("unterminated string"));
                return false;
            }
            const QChar c = text_[pos_++];
            if (c == u'"') {
                if (peek() == u'"') {  // "" stands for one quote
                    out += u'"';
                    ++pos_;
                    continue;
                }
                break;
            }
            if (c != u'\\') {
                out += c;
                continue;
            }
            const QChar e = peek();
            ++pos_;
            switch (e.unicode()) {
                case u'r':
                    out += u'\r';
                    break;
                case u'n':
                    out += u'\n';
                    break;
                case u't':
                    out += u'\t';
                    break;
                case u'\\':
                    out += u'\\';
                    break;
                case u'"':
                    out += u'"';
                    break;
                default:
                    fail(QStringLiteral("unknown escape '\\%1' in string").arg(e));
                    return false;
            }
        }
        t->type = Tok::String;
        t->text = out;
        return true;
    }

    QStringView text_;
    qsizetype pos_ = 0;
    int line_ = 1;
    QString error_;
    QHash<QString, int64_t> defines_;
};

class Parser {
  public:
    explicit Parser(std::vector<Token> tokens) : toks_(std::move(tokens)) {}

    bool run(ResourceScript* script, QString* error) {
        bool ok = script_();
        if (ok) ok = checkInitData();
        if (!ok) {
            *error = error_;
            return false;
        }
        *script = std::move(out_);
        return true;
    }

  private:
    const Token& cur() const { return toks_[pos_]; }
    const Token& ahead(size_t n) const { return toks_[std::min(pos_ + n, toks_.size() - 1)]; }
    void advance() {
        if (pos_ + 1 < toks_.size()) ++pos_;
    }

    bool fail(const QString& what, int line = 0) {
        if (error_.isEmpty())
            error_ = QStringLiteral("line %1: %2").arg(line ? line : cur().line).arg(what);
        return false;
    }

    bool expect(Tok type, const char* what) {
        if (cur().type != type) return fail(QStringLiteral("expected %1").arg(what));
        advance();
        return true;
    }

    bool comma() { return expect(Tok::Comma, "','"); }

    bool isKeyword(const char* word) const {
        return cur().type == Tok::Ident && cur().text == QLatin1String(word);
    }

    // [-]number, checked against a range.
    bool integer(int64_t lo, int64_t hi, const char* what, int64_t* value) {
        bool negative = false;
        if (cur().type == Tok::Minus) {
            negative = true;
            advance();
        }
        if (cur().type != Tok::Number) return fail(QStringLiteral("expected %1").arg(what));
        int64_t v = cur().value;
        if (negative) v = -v;
        if (v < lo || v > hi) return fail(QStringLiteral("%1 out of range: %2").arg(what).arg(v));
        advance();
        *value = v;
        return true;
    }

    bool intValue(int64_t lo, int64_t hi, const char* what, int* value) {
        int64_t v = 0;
        if (!integer(lo, hi, what, &v)) return false;
        *value = int(v);
        return true;
    }

    // A control or resource id: a number or one of the standard names.
    bool controlId(int* id) {
        if (cur().type == Tok::Ident) {
            if (cur().text == u"IDOK")
                *id = IDOK;
            else if (cur().text == u"IDCANCEL")
                *id = IDCANCEL;
            else if (cur().text == u"IDC_STATIC")
                *id = IDC_STATIC;
            else
                return fail(QStringLiteral("unknown identifier %1").arg(cur().text));
            advance();
            return true;
        }
        return intValue(-1, 0x7FFFFFFF, "control id", id);
    }

    bool stringValue(const char* what, QString* s) {
        if (cur().type != Tok::String) return fail(QStringLiteral("expected %1").arg(what));
        *s = cur().text;
        advance();
        return true;
    }

    // One term of a style expression: bits to set, or with NOT to clear.
    struct StyleTerm {
        bool negate = false;
        uint32_t bits = 0;
    };

    // Style expression: terms joined by '|'. Applied in order onto the statement's default
    // styles, so "NOT x" clears a default as the resource compiler does.
    bool styleTerms(std::vector<StyleTerm>* terms, int depth = 0) {
        if (depth > kMaxDepth) return fail(QStringLiteral("style expression nested too deeply"));
        while (true) {
            StyleTerm t;
            if (isKeyword("NOT")) {
                t.negate = true;
                advance();
            }
            if (cur().type == Tok::LParen) {
                advance();
                std::vector<StyleTerm> inner;
                if (!styleTerms(&inner, depth + 1)) return false;
                if (!expect(Tok::RParen, "')'")) return false;
                t.bits = Apply(0, inner);
            } else if (cur().type == Tok::Number) {
                t.bits = uint32_t(cur().value);
                advance();
            } else if (cur().type == Tok::Ident) {
                if (!StyleValue(cur().text, &t.bits))
                    return fail(QStringLiteral("unknown style %1").arg(cur().text));
                advance();
            } else {
                return fail(QStringLiteral("expected a style"));
            }
            terms->push_back(t);
            if (cur().type != Tok::Pipe) return true;
            advance();
        }
    }

    static uint32_t Apply(uint32_t base, const std::vector<StyleTerm>& terms) {
        for (const StyleTerm& t : terms) base = t.negate ? (base & ~t.bits) : (base | t.bits);
        return base;
    }

    bool styleExpr(uint32_t* style) {
        std::vector<StyleTerm> terms;
        if (!styleTerms(&terms)) return false;
        *style = Apply(*style, terms);
        return true;
    }

    bool script_() {
        while (cur().type != Tok::Eof) {
            const int line = cur().line;
            int id = 0;
            if (cur().type != Tok::Number) return fail(QStringLiteral("expected a resource id"));
            if (!intValue(1, 65535, "resource id", &id)) return false;
            if (cur().type != Tok::Ident) return fail(QStringLiteral("expected a resource type"));
            const QString type = cur().text;
            advance();
            if (type == u"DIALOG" || type == u"DIALOGEX") {
                if (out_.dialogs.count(id))
                    return fail(QStringLiteral("dialog %1 defined twice").arg(id), line);
                DialogTemplate d;
                d.id = id;
                d.extended = type == u"DIALOGEX";
                if (!dialog(&d)) return false;
                out_.dialogs.emplace(id, std::move(d));
            } else if (type == u"MENU") {
                if (out_.menus.count(id))
                    return fail(QStringLiteral("menu %1 defined twice").arg(id), line);
                MenuTemplate m;
                m.id = id;
                if (!menu(&m)) return false;
                out_.menus.emplace(id, std::move(m));
            } else if (type == u"DLGINIT") {
                if (initData_.count(id))
                    return fail(QStringLiteral("DLGINIT %1 defined twice").arg(id), line);
                if (!dlgInit(id)) return false;
            } else {
                return fail(QStringLiteral("unsupported resource type %1").arg(type), line);
            }
        }
        return true;
    }

    bool dialog(DialogTemplate* d) {
        if (!intValue(-32768, 32767, "x", &d->x) || !comma() ||
            !intValue(-32768, 32767, "y", &d->y) || !comma() ||
            !intValue(0, 32767, "width", &d->cx) || !comma() ||
            !intValue(0, 32767, "height", &d->cy))
            return false;
        if (d->extended && cur().type == Tok::Comma) {  // help id
            advance();
            int64_t help = 0;
            if (!integer(0, 0xFFFFFFFF, "help id", &help)) return false;
        }
        bool haveStyle = false;
        while (cur().type == Tok::Ident) {
            const QString word = cur().text;
            advance();
            if (word == u"STYLE") {
                d->style = 0;
                if (!styleExpr(&d->style)) return false;
                haveStyle = true;
            } else if (word == u"EXSTYLE") {
                if (!styleExpr(&d->exStyle)) return false;
            } else if (word == u"CAPTION") {
                if (!stringValue("caption text", &d->caption)) return false;
            } else if (word == u"FONT") {
                if (!intValue(1, 72, "font size", &d->fontPointSize) || !comma() ||
                    !stringValue("font name", &d->fontFace))
                    return false;
                if (d->extended && cur().type == Tok::Comma) {
                    advance();
                    if (!intValue(0, 1000, "font weight", &d->fontWeight)) return false;
                    if (cur().type == Tok::Comma) {
                        advance();
                        int italic = 0;
                        if (!intValue(0, 255, "italic flag", &italic)) return false;
                        d->fontItalic = italic != 0;
                        if (cur().type == Tok::Comma) {
                            advance();
                            int charset = 0;
                            if (!intValue(0, 255, "character set", &charset)) return false;
                        }
                    }
                }
            } else {
                return fail(QStringLiteral("unknown dialog statement %1").arg(word));
            }
        }
        if (!haveStyle) d->style = WS_POPUP | WS_BORDER | WS_SYSMENU;
        if (!expect(Tok::Begin, "BEGIN")) return false;
        std::set<int> ids;
        while (cur().type != Tok::End) {
            if (cur().type == Tok::Eof) return fail(QStringLiteral("missing END of dialog"));
            ControlTemplate c;
            if (!control(&c)) return false;
            if (c.id != IDC_STATIC && !ids.insert(c.id).second)
                return fail(QStringLiteral("control id %1 used twice").arg(c.id), c.line);
            d->controls.push_back(std::move(c));
        }
        advance();
        return true;
    }

    struct Statement {
        const char* name;
        const char* className;
        uint32_t defaults;
        bool hasText;
    };

    static const Statement* statement(const QString& word) {
        static const Statement table[] = {
            {"PUSHBUTTON", "Button", BS_PUSHBUTTON | WS_TABSTOP, true},
            {"DEFPUSHBUTTON", "Button", BS_DEFPUSHBUTTON | WS_TABSTOP, true},
            {"CHECKBOX", "Button", BS_CHECKBOX | WS_TABSTOP, true},
            {"AUTOCHECKBOX", "Button", BS_AUTOCHECKBOX | WS_TABSTOP, true},
            {"STATE3", "Button", BS_3STATE | WS_TABSTOP, true},
            {"AUTO3STATE", "Button", BS_AUTO3STATE | WS_TABSTOP, true},
            {"RADIOBUTTON", "Button", BS_RADIOBUTTON, true},
            {"AUTORADIOBUTTON", "Button", BS_AUTORADIOBUTTON, true},
            {"GROUPBOX", "Button", BS_GROUPBOX, true},
            {"LTEXT", "Static", SS_LEFT | WS_GROUP, true},
            {"CTEXT", "Static", SS_CENTER | WS_GROUP, true},
            {"RTEXT", "Static", SS_RIGHT | WS_GROUP, true},
            {"EDITTEXT", "Edit", ES_LEFT | WS_BORDER | WS_TABSTOP, false},
            {"COMBOBOX", "ComboBox", CBS_SIMPLE | WS_TABSTOP, false},
        };
        for (const Statement& s : table)
            if (word == QLatin1String(s.name)) return &s;
        return nullptr;
    }

    bool geometry(ControlTemplate* c) {
        return intValue(-32768, 32767, "x", &c->x) && comma() &&
               intValue(-32768, 32767, "y", &c->y) && comma() &&
               intValue(0, 32767, "width", &c->cx) && comma() &&
               intValue(0, 32767, "height", &c->cy);
    }

    bool control(ControlTemplate* c) {
        c->line = cur().line;
        if (cur().type != Tok::Ident) return fail(QStringLiteral("expected a control statement"));
        const QString word = cur().text;
        advance();
        c->style = WS_CHILD | WS_VISIBLE;
        if (word == u"CONTROL") {
            if (!stringValue("control text", &c->text) || !comma() || !controlId(&c->id) ||
                !comma() || !stringValue("class name", &c->className) || !comma() ||
                !styleExpr(&c->style) || !comma() || !geometry(c))
                return false;
            if (cur().type == Tok::Comma) {
                advance();
                if (!styleExpr(&c->exStyle)) return false;
            }
        } else {
            const Statement* s = statement(word);
            if (!s) return fail(QStringLiteral("unknown control statement %1").arg(word));
            c->className = QLatin1String(s->className);
            if (s->hasText && (!stringValue("control text", &c->text) || !comma())) return false;
            if (!controlId(&c->id) || !comma() || !geometry(c)) return false;
            uint32_t defaults = s->defaults;
            std::vector<StyleTerm> terms;
            if (cur().type == Tok::Comma) {
                advance();
                if (!styleTerms(&terms)) return false;
                // A combo box takes its type from the given style, not from the default.
                if (c->className == u"ComboBox" && (Apply(0, terms) & CBS_TYPEMASK))
                    defaults &= ~CBS_TYPEMASK;
            }
            c->style = Apply(c->style | defaults, terms);
            if (cur().type == Tok::Comma) {
                advance();
                if (!styleExpr(&c->exStyle)) return false;
            }
        }
        if (!optionalHelpId()) return false;
        return classify(c);
    }

    // An optional trailing help id (DIALOGEX controls); it has no use here.
    bool optionalHelpId() {
        if (cur().type != Tok::Comma) return true;
        advance();
        int64_t help = 0;
        return integer(0, 0xFFFFFFFF, "help id", &help);
    }

    bool classify(ControlTemplate* c) {
        const QString cls = c->className.toLower();
        if (cls == u"button") {
            c->className = QStringLiteral("Button");
            switch (c->style & BS_TYPEMASK) {
                case BS_PUSHBUTTON:
                case BS_DEFPUSHBUTTON:
                    c->kind = ControlKind::PushButton;
                    break;
                case BS_CHECKBOX:
                case BS_AUTOCHECKBOX:
                case BS_3STATE:
                case BS_AUTO3STATE:
                    c->kind = ControlKind::CheckBox;
                    break;
                case BS_RADIOBUTTON:
                case BS_AUTORADIOBUTTON:
                    c->kind = ControlKind::RadioButton;
                    break;
                case BS_GROUPBOX:
                    c->kind = ControlKind::GroupBox;
                    break;
                default:
                    return fail(
                        QStringLiteral("unsupported button type %1").arg(c->style & BS_TYPEMASK),
                        c->line);
            }
        } else if (cls == u"static") {
            c->className = QStringLiteral("Static");
            const uint32_t type = c->style & SS_TYPEMASK;
            if (type != SS_LEFT && type != SS_CENTER && type != SS_RIGHT && type != SS_SIMPLE &&
                type != SS_LEFTNOWORDWRAP)
                return fail(QStringLiteral("unsupported static type %1").arg(type), c->line);
            c->kind = ControlKind::Static;
        } else if (cls == u"edit") {
            c->className = QStringLiteral("Edit");
            c->kind = ControlKind::Edit;
        } else if (cls == u"combobox") {
            c->className = QStringLiteral("ComboBox");
            c->kind = ControlKind::ComboBox;
        } else if (cls == u"syslistview32") {
            c->className = QStringLiteral("SysListView32");
            if ((c->style & LVS_TYPEMASK) != LVS_REPORT)
                return fail(QStringLiteral("only report-view list controls are supported"),
                            c->line);
            c->kind = ControlKind::ListView;
        } else if (cls == u"systreeview32") {
            c->className = QStringLiteral("SysTreeView32");
            c->kind = ControlKind::TreeView;
        } else if (cls == u"msctls_progress32") {
            c->className = QStringLiteral("msctls_progress32");
            c->kind = ControlKind::ProgressBar;
        } else {
            return fail(QStringLiteral("unsupported control class \"%1\"").arg(c->className),
                        c->line);
        }
        return true;
    }

    bool menuFlags(unsigned* flags) {
        while (true) {
            if (cur().type == Tok::Comma) {
                advance();
                continue;
            }
            if (cur().type != Tok::Ident) return true;
            const auto it = MenuFlagNames().find(cur().text);
            if (it == MenuFlagNames().end()) {
                // POPUP, MENUITEM and the like start the next item.
                if (cur().text == u"POPUP" || cur().text == u"MENUITEM") return true;
                return fail(QStringLiteral("unknown menu option %1").arg(cur().text));
            }
            *flags |= it.value();
            advance();
        }
    }

    bool menuItems(std::vector<MenuItemTemplate>* items, int depth) {
        if (depth > kMaxDepth) return fail(QStringLiteral("menu nested too deeply"));
        if (!expect(Tok::Begin, "BEGIN")) return false;
        while (cur().type != Tok::End) {
            if (cur().type == Tok::Eof) return fail(QStringLiteral("missing END of menu"));
            MenuItemTemplate item;
            if (isKeyword("MENUITEM")) {
                advance();
                if (isKeyword("SEPARATOR")) {
                    advance();
                    item.flags = MF_SEPARATOR;
                } else {
                    if (!stringValue("menu text", &item.text) || !comma() ||
                        !intValue(0, 65535, "command id", &item.id) || !menuFlags(&item.flags))
                        return false;
                }
            } else if (isKeyword("POPUP")) {
                advance();
                if (!stringValue("pop-up text", &item.text) || !menuFlags(&item.flags) ||
                    !menuItems(&item.items, depth + 1))
                    return false;
                item.flags |= MF_POPUP;
            } else {
                return fail(QStringLiteral("expected MENUITEM or POPUP"));
            }
            items->push_back(std::move(item));
        }
        advance();
        return true;
    }

    bool menu(MenuTemplate* m) {
        // Memory options of old scripts (DISCARDABLE ...) are accepted and ignored.
        while (cur().type == Tok::Ident &&
               (cur().text == u"DISCARDABLE" || cur().text == u"MOVEABLE" ||
                cur().text == u"PURE" || cur().text == u"LOADONCALL" || cur().text == u"PRELOAD"))
            advance();
        return menuItems(&m->items, 0);
    }

    bool dlgInit(int dialogId) {
        if (!expect(Tok::Begin, "BEGIN")) return false;
        std::vector<std::pair<int, QString>> entries;
        std::vector<int> lines;
        while (cur().type != Tok::End) {
            if (cur().type == Tok::Eof) return fail(QStringLiteral("missing END of DLGINIT"));
            lines.push_back(cur().line);
            int id = 0;
            QString text;
            if (!intValue(0, 0x7FFFFFFF, "control id", &id) || !comma() ||
                !stringValue("combo box text", &text))
                return false;
            entries.emplace_back(id, text);
        }
        advance();
        initData_[dialogId] = {std::move(entries), std::move(lines)};
        return true;
    }

    bool checkInitData() {
        for (auto& [dialogId, data] : initData_) {
            auto it = out_.dialogs.find(dialogId);
            const int firstLine = data.second.empty() ? 0 : data.second.front();
            if (it == out_.dialogs.end())
                return fail(QStringLiteral("DLGINIT for missing dialog %1").arg(dialogId),
                            firstLine);
            for (size_t i = 0; i < data.first.size(); ++i) {
                const ControlTemplate* c = it->second.control(data.first[i].first);
                if (!c || c->kind != ControlKind::ComboBox)
                    return fail(QStringLiteral("DLGINIT entry for %1, which is no combo box")
                                    .arg(data.first[i].first),
                                data.second[i]);
            }
            it->second.initData = std::move(data.first);
        }
        return true;
    }

    std::vector<Token> toks_;
    size_t pos_ = 0;
    QString error_;
    ResourceScript out_;
    std::map<int, std::pair<std::vector<std::pair<int, QString>>, std::vector<int>>> initData_;
};

}  // namespace

QString ControlKindName(ControlKind kind) {
    switch (kind) {
        case ControlKind::PushButton:
            return QStringLiteral("push button");
        case ControlKind::CheckBox:
            return QStringLiteral("check box");
        case ControlKind::RadioButton:
            return QStringLiteral("radio button");
        case ControlKind::GroupBox:
            return QStringLiteral("group box");
        case ControlKind::Static:
            return QStringLiteral("static");
        case ControlKind::Edit:
            return QStringLiteral("edit");
        case ControlKind::ComboBox:
            return QStringLiteral("combo box");
        case ControlKind::ListView:
            return QStringLiteral("list view");
        case ControlKind::TreeView:
            return QStringLiteral("tree view");
        case ControlKind::ProgressBar:
            return QStringLiteral("progress bar");
    }
    return {};
}

bool ControlTemplate::visible() const {
    return style & WS_VISIBLE;
}
bool ControlTemplate::disabled() const {
    return style & WS_DISABLED;
}
bool ControlTemplate::tabStop() const {
    return style & WS_TABSTOP;
}
bool ControlTemplate::groupStart() const {
    return style & WS_GROUP;
}

bool ControlTemplate::isDefaultButton() const {
    return kind == ControlKind::PushButton && (style & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
}

bool ControlTemplate::isAutomatic() const {
    const uint32_t type = style & BS_TYPEMASK;
    return type == BS_AUTOCHECKBOX || type == BS_AUTO3STATE || type == BS_AUTORADIOBUTTON;
}

const ControlTemplate* DialogTemplate::control(int controlId) const {
    if (controlId == IDC_STATIC) return nullptr;
    for (const ControlTemplate& c : controls)
        if (c.id == controlId) return &c;
    return nullptr;
}

int DialogTemplate::indexOf(int controlId) const {
    if (controlId == IDC_STATIC) return -1;
    for (size_t i = 0; i < controls.size(); ++i)
        if (controls[i].id == controlId) return int(i);
    return -1;
}

int DialogTemplate::defaultButtonId() const {
    for (const ControlTemplate& c : controls)
        if (c.isDefaultButton()) return c.id;
    return IDOK;
}

bool StyleValue(QStringView name, uint32_t* value) {
    const auto it = StyleNames().find(name.toString().toUpper());
    if (it == StyleNames().end()) return false;
    *value = it.value();
    return true;
}

bool ParseResourceScript(QStringView text, ResourceScript* out, QString* error) {
    QString dummy;
    if (!error) error = &dummy;
    std::vector<Token> tokens;
    if (!Lexer(text).run(&tokens, error)) return false;
    return Parser(std::move(tokens)).run(out, error);
}

}  // namespace tw::framework
