// Lexer and recursive-descent parser. The lexer runs on demand so string
// interpolation can hand control back to the expression parser.
#include <fmt/format.h>

#include <cstring>

#include "core/utf8.hpp"
#include "jq_filter/ast.hpp"

namespace tarnwick::jq_filter {
using core::append_utf8;

namespace {

// What `text` holds depends on the kind: Field and Var drop their leading `.` or `$`, Format keeps
// its `@`, and End leaves it empty.
enum class Tok : std::uint8_t {
  End,
  Ident,
  Keyword,
  Field,  // .name
  Var,  // $name
  Number,
  Quote,  // opening "
  Format,  // @name
  Dot,
  DotDot,
  Op,  // punctuation and operators, text in `text`
};

// Reserved only where a term or operator is expected: parse_def, object keys and pattern keys also
// take these words as names, and `.and` lexes as a Field without consulting this table. `break` is
// absent because parse_primary recognises it by the variable after it.
const char* const kKeywords[] = {"def", "if", "then", "elif", "else", "end", "as", "reduce", "foreach", "try",
                                 "catch", "label", "import", "include", "and", "or", "__loc__"};

bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Owns a copy of its text, so a Token taken with next() stays valid while later tokens are lexed.
// The offset counts bytes from the start of the source.
struct Token {
  Tok kind = Tok::End;
  std::string text;
  std::size_t offset = 0;
};

// Guards taken while parsing nested terms; a bracket or parenthesis takes
// two, so this allows over a thousand levels.
constexpr int kMaxNesting = 2500;

// Thrown at the first error and caught in parse_filter, so a failed parse reports one message and
// no parse method has to return an error.
struct SyntaxError {
  std::string message;
};

// Works with one token of lookahead. Each precedence level is a method that calls the next tighter
// one: pipe, comma, alt, assign, or, and, cmp, add, mul, unary, postfix. Nodes come from ast_ and
// are linked by raw pointers that the parser never frees.
class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src), ast_(std::make_unique<Ast>()) {}

  // Good for one call, since it moves ast_ out. The check for End rejects input left over after a
  // complete expression, such as the `)` in `. )`.
  std::unique_ptr<Ast> run() {
    Node* root = parse_pipe();
    if (peek().kind != Tok::End) unexpected();
    ast_->root = root;
    return std::move(ast_);
  }

 private:
  std::string_view src_;
  // The next byte to lex. While has_peek_ is set it already lies past the peeked token, so code
  // that reads src_ directly, as parse_string does, must start with no token peeked.
  std::size_t pos_ = 0;
  std::unique_ptr<Ast> ast_;
  // Meaningful only while has_peek_ is true; next() leaves it moved from.
  Token peeked_;
  bool has_peek_ = false;
  int depth_ = 0;

  [[noreturn]] void fail_at(std::size_t offset, const std::string& what) {
    throw SyntaxError{fmt::format("syntax error at offset {}: {}", offset, what)};
  }
  // Reports the token not yet consumed, so it must be called before next(). Where the offending
  // token has already been taken, callers use fail_at with that token's offset.
  [[noreturn]] void unexpected() {
    const Token& t = peek();
    if (t.kind == Tok::End) fail_at(t.offset, "unexpected end of expression");
    fail_at(t.offset, fmt::format("unexpected '{}'", t.text));
  }

  void skip_space() {
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // Returns an empty string if pos_ is not on an identifier character, so lex() checks
  // is_ident_start first.
  std::string read_ident() {
    std::size_t start = pos_;
    while (pos_ < src_.size() && is_ident_char(src_[pos_])) ++pos_;
    return std::string(src_.substr(start, pos_ - start));
  }

  // The order of the tests matters: `.name` and `.5` are tried before the plain dot, because all
  // three begin with the same character.
  Token lex() {
    skip_space();
    Token t;
    // Taken after the space is skipped, so errors point at the token itself, and End gets the
    // length of the source.
    t.offset = pos_;
    if (pos_ >= src_.size()) return t;
    char c = src_[pos_];
    // At the last byte the lookahead becomes NUL, which fails each test below that looks at the
    // following character.
    char n = pos_ + 1 < src_.size() ? src_[pos_ + 1] : '\0';
    // Only the opening quote is consumed. The contents are left for parse_string, because `\(`
    // inside them needs the full expression parser.
    if (c == '"') {
      ++pos_;
      t.kind = Tok::Quote;
      t.text = "\"";
      return t;
    }
    if (c == '.' && is_ident_start(n)) {
      ++pos_;
      t.kind = Tok::Field;
      t.text = read_ident();
      return t;
    }
    // A sign is never part of the number, so `1-2` gives three tokens and `-1` becomes a Neg node.
    // For `.5` the first digit loop reads nothing and the dot branch does the work.
    if (is_digit(c) || (c == '.' && is_digit(n))) {
      std::size_t start = pos_;
      while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
      if (pos_ < src_.size() && src_[pos_] == '.') {
        ++pos_;
        while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
      }
      if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
        // An `e` counts as an exponent only if digits follow. For `1e+` the position returns to
        // the `e`, giving Number `1`, Ident `e` and Op `+`.
        std::size_t save = pos_++;
        if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
        if (pos_ < src_.size() && is_digit(src_[pos_])) {
          while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
        } else {
          pos_ = save;
        }
      }
      t.kind = Tok::Number;
      t.text = std::string(src_.substr(start, pos_ - start));
      return t;
    }
    if (c == '.') {
      if (n == '.') {
        pos_ += 2;
        t.kind = Tok::DotDot;
        t.text = "..";
        return t;
      }
      ++pos_;
      t.kind = Tok::Dot;
      t.text = ".";
      return t;
    }
    if (c == '$' && is_ident_start(n)) {
      ++pos_;
      t.kind = Tok::Var;
      t.text = read_ident();
      return t;
    }
    if (c == '@' && is_ident_start(n)) {
      ++pos_;
      t.kind = Tok::Format;
      t.text = "@" + read_ident();
      return t;
    }
    if (is_ident_start(c)) {
      t.text = read_ident();
      // Module-qualified names are not part of the language here.
      t.kind = Tok::Ident;
      // Compared after the whole word is read, so `iffy` stays an Ident although it begins with
      // `if`.
      for (const char* k : kKeywords)
        if (t.text == k) t.kind = Tok::Keyword;
      return t;
    }
    // The first entry that matches wins, so an operator must stand before any shorter one it
    // begins with: `//=` before `//` before `/`, and `?//` before `?`. A new operator has to keep
    // to this order.
    static const char* const kOps[] = {"?//", "//=", "|=", "+=", "-=", "*=", "/=", "%=", "==", "!=", "<=",
                                       ">=", "//", "|", ",", "+", "-", "*", "/", "%", "=", "<", ">",
                                       "(", ")", "[", "]", "{", "}", ":", ";", "?"};
    for (const char* op : kOps) {
      std::size_t len = std::strlen(op);
      // substr shortens the piece at the end of the source, so a long operator simply fails to
      // match there instead of reading past it.
      if (src_.substr(pos_, len) == op) {
        pos_ += len;
        t.kind = Tok::Op;
        t.text = op;
        return t;
      }
    }
    fail_at(pos_, fmt::format("unexpected character '{}'", c));
  }

  // Returns a reference to peeked_. It must not be used after next() or accept_op() has taken the
  // token, because the text is then moved from or replaced. Repeated calls do not advance.
  const Token& peek() {
    if (!has_peek_) {
      peeked_ = lex();
      has_peek_ = true;
    }
    return peeked_;
  }
  // Past the end this keeps returning End tokens, so callers need no separate check for running
  // out of input.
  Token next() {
    peek();
    has_peek_ = false;
    return std::move(peeked_);
  }
  bool at_op(std::string_view op) {
    const Token& t = peek();
    return t.kind == Tok::Op && t.text == op;
  }
  bool at_keyword(std::string_view k) {
    const Token& t = peek();
    return t.kind == Tok::Keyword && t.text == k;
  }
  bool accept_op(std::string_view op) {
    if (!at_op(op)) return false;
    next();
    return true;
  }
  // On a mismatch the token is still unconsumed, which is what unexpected() needs to name it.
  void expect_op(std::string_view op) {
    if (!accept_op(op)) unexpected();
  }
  void expect_keyword(std::string_view k) {
    if (!at_keyword(k)) unexpected();
    next();
  }

  Node* make(NodeKind k, std::size_t offset) { return ast_->make(k, offset); }
  // The node takes the offset of its left operand, so it points at where the whole expression
  // begins and not at the operator. Kinds that need no operator leave `op` at 0.
  Node* binary(NodeKind k, Node* l, Node* r, char op = 0) {
    Node* n = make(k, l->offset);
    n->a = l;
    n->b = r;
    n->op = op;
    return n;
  }

  // Counts a level for as long as the parse method that holds it is active. It bounds the
  // recursion so that deeply nested input ends in a syntax error before it can use up the stack.
  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser) : p(parser) {
      if (++p.depth_ > kMaxNesting) p.fail_at(p.pos_, "expression nested too deeply");
    }
    ~DepthGuard() { --p.depth_; }
  };

  // Groups to the right: `a | b | c` becomes Pipe(a, Pipe(b, c)). The guard is still held while
  // the right side is parsed, so the stages of a long pipe count as levels too.
  Node* parse_pipe() {
    DepthGuard guard(*this);
    if (at_keyword("def")) return parse_def();
    Node* l = parse_comma();
    if (accept_op("|")) return binary(NodeKind::Pipe, l, parse_pipe());
    return l;
  }

  // Expects `def` as the next token. The body goes to `a` and the expression after the `;` to `b`,
  // so in `def f: 1; f + 2` the node holds `1` and `f + 2`.
  Node* parse_def() {
    std::size_t off = next().offset;
    const Token& nt = peek();
    if (nt.kind != Tok::Ident && nt.kind != Tok::Keyword) unexpected();
    Node* d = make(NodeKind::FuncDef, off);
    d->name = next().text;
    if (accept_op("(")) {
      // At least one parameter is required once the parenthesis is open, so `def f(): 1;` is
      // rejected.
      do {
        Token p = next();
        if (p.kind == Tok::Ident || p.kind == Tok::Keyword) {
          d->params.push_back(p.text);
        } else if (p.kind == Tok::Var) {
          // The `$` is put back so that a parameter written `$x` can be told from one written `x`.
          d->params.push_back("$" + p.text);
        } else {
          fail_at(p.offset, fmt::format("unexpected '{}'", p.text));
        }
      } while (accept_op(";"));
      expect_op(")");
    }
    expect_op(":");
    d->a = parse_pipe();
    expect_op(";");
    d->b = parse_pipe();
    return d;
  }

  // Groups to the left: `1, 2, 3` becomes Comma(Comma(1, 2), 3).
  Node* parse_comma() {
    Node* l = parse_alt();
    while (accept_op(",")) l = binary(NodeKind::Comma, l, parse_alt());
    return l;
  }

  // Groups to the right: `a // b // c` becomes Alt(a, Alt(b, c)).
  Node* parse_alt() {
    Node* l = parse_assign();
    if (at_op("?//")) fail_at(peek().offset, "destructuring alternatives are not supported");
    if (accept_op("//")) return binary(NodeKind::Alt, l, parse_alt());
    return l;
  }

  // The right side is parsed by parse_alt, so `.a = .b // 1` assigns the result of `.b // 1`,
  // while a comma or pipe ends the assignment: `.a = 1, 2` is Comma(Assign, 2).
  Node* parse_assign() {
    Node* l = parse_or();
    const Token& t = peek();
    if (t.kind != Tok::Op) return l;
    // The code is the character before the `=`, or `=` itself for plain assignment. `//=` gets `a`
    // because `/` already stands for `/=`. It must be worked out before next(), which moves the
    // text away from `t`.
    char op = 0;
    if (t.text == "=") op = '=';
    else if (t.text == "|=") op = '|';
    else if (t.text == "+=") op = '+';
    else if (t.text == "-=") op = '-';
    else if (t.text == "*=") op = '*';
    else if (t.text == "/=") op = '/';
    else if (t.text == "%=") op = '%';
    else if (t.text == "//=") op = 'a';
    if (op == 0) return l;
    next();
    return binary(NodeKind::Assign, l, parse_alt(), op);
  }

  Node* parse_or() {
    Node* l = parse_and();
    while (at_keyword("or")) {
      next();
      l = binary(NodeKind::Or, l, parse_and());
    }
    return l;
  }

  Node* parse_and() {
    Node* l = parse_cmp();
    while (at_keyword("and")) {
      next();
      l = binary(NodeKind::And, l, parse_cmp());
    }
    return l;
  }

  // Comparisons do not chain: after one comparison a second operator is an error, so `1 < 2 < 3`
  // fails at the second `<`. The two-character operators are coded as letters, `l` for `<=` and
  // `g` for `>=`.
  Node* parse_cmp() {
    Node* l = parse_add();
    const Token& t = peek();
    if (t.kind != Tok::Op) return l;
    char op = 0;
    if (t.text == "==") op = 'e';
    else if (t.text == "!=") op = 'n';
    else if (t.text == "<") op = '<';
    else if (t.text == "<=") op = 'l';
    else if (t.text == ">") op = '>';
    else if (t.text == ">=") op = 'g';
    if (op == 0) return l;
    next();
    Node* n = binary(NodeKind::Binop, l, parse_add(), op);
    const Token& after = peek();
    if (after.kind == Tok::Op &&
        (after.text == "==" || after.text == "!=" || after.text == "<" || after.text == "<=" ||
         after.text == ">" || after.text == ">=")) {
      unexpected();
    }
    return n;
  }

  // The loop groups to the left, which subtraction depends on: `10 - 3 - 2` is (10 - 3) - 2 = 5.
  Node* parse_add() {
    Node* l = parse_mul();
    for (;;) {
      if (at_op("+")) {
        next();
        l = binary(NodeKind::Binop, l, parse_mul(), '+');
      } else if (at_op("-")) {
        next();
        l = binary(NodeKind::Binop, l, parse_mul(), '-');
      } else {
        return l;
      }
    }
  }

  Node* parse_mul() {
    Node* l = parse_unary();
    for (;;) {
      char op = at_op("*") ? '*' : at_op("/") ? '/' : at_op("%") ? '%' : 0;
      if (op == 0) return l;
      next();
      l = binary(NodeKind::Binop, l, parse_unary(), op);
    }
  }

  // Binds tighter than the binary operators but looser than steps, so `-.a.b` negates the value of
  // the whole path and `-1 + 2` is (-1) + 2.
  Node* parse_unary() {
    if (at_op("-")) {
      // A run of minus signs recurses here without passing through another guarded method, so it
      // has to count its own levels.
      DepthGuard guard(*this);
      std::size_t off = next().offset;
      Node* n = make(NodeKind::Neg, off);
      n->a = parse_unary();
      return n;
    }
    return parse_postfix();
  }

  // Wraps the term read so far, so a path nests outward with the last step at the root, and each
  // step keeps the offset of the path's start.
  Node* step(NodeKind k, Node* target) {
    Node* n = make(k, target->offset);
    n->a = target;
    return n;
  }

  Node* literal(JqValue v, std::size_t off) {
    Node* n = make(NodeKind::Literal, off);
    n->value = std::move(v);
    return n;
  }

  // `[`…`]` after a term: iterate, index or slice.
  Node* parse_bracket(Node* target) {
    // The caller has already consumed the `[`.
    if (accept_op("]")) return step(NodeKind::Iterate, target);
    if (accept_op(":")) {
      // A slice stores its lower bound in `b` and its upper bound in `c`, and an omitted bound is
      // left unset: `[:3]` sets just `c`, `[2:]` just `b`. `[:]` is an error, since an expression
      // must follow a leading colon.
      Node* n = step(NodeKind::Slice, target);
      n->c = parse_pipe();
      expect_op("]");
      return n;
    }
    Node* first = parse_pipe();
    if (accept_op(":")) {
      Node* n = step(NodeKind::Slice, target);
      n->b = first;
      if (!at_op("]")) n->c = parse_pipe();
      expect_op("]");
      return n;
    }
    expect_op("]");
    Node* n = step(NodeKind::Index, target);
    n->b = first;
    return n;
  }

  // A named field has the same shape as an index by a literal string, so `.a` and `.["a"]` need no
  // separate node kinds.
  Node* field(Node* target, std::string name, std::size_t off) {
    Node* n = step(NodeKind::Index, target);
    n->b = literal(JqValue::string(std::move(name)), off);
    return n;
  }

  // Only the term before `as` is the source, while the body runs as far as parse_pipe can go. So
  // `1 + 2 as $x | $x * 3` is 1 + (2 as $x | $x * 3), which is 7.
  Node* parse_postfix() {
    Node* t = parse_primary_with_steps();
    if (!at_keyword("as")) return t;
    next();
    Node* n = make(NodeKind::Bind, t->offset);
    n->a = t;
    n->pattern = parse_pattern();
    expect_op("|");
    n->b = parse_pipe();
    return n;
  }

  // Recurses for nested patterns. Empty `[]` and `{}` are rejected, because each loop demands an
  // element before it looks for the closing bracket.
  std::unique_ptr<Pattern> parse_pattern() {
    DepthGuard guard(*this);
    auto p = std::make_unique<Pattern>();
    const Token& t = peek();
    if (t.kind == Tok::Var) {
      if (t.text == "__loc__") fail_at(t.offset, "$__loc__ is not supported");
      p->kind = Pattern::Kind::Var;
      p->name = next().text;
      return p;
    }
    if (accept_op("[")) {
      p->kind = Pattern::Kind::Array;
      do {
        p->elements.push_back(std::move(*parse_pattern()));
      } while (accept_op(","));
      expect_op("]");
      return p;
    }
    if (accept_op("{")) {
      p->kind = Pattern::Kind::Object;
      do {
        Pattern::Entry e;
        Token k = next();
        // `{$a}` binds `$a` to the value under key `a`. With `{$a: [$b]}` the same entry also
        // matches that value against the nested pattern.
        if (k.kind == Tok::Var) {
          e.bind_name = k.text;
          e.key = literal(JqValue::string(k.text), k.offset);
          if (accept_op(":")) e.value = parse_pattern();
        } else {
          if (k.kind == Tok::Ident || k.kind == Tok::Keyword) {
            e.key = literal(JqValue::string(k.text), k.offset);
          } else if (k.kind == Tok::Quote) {
            e.key = parse_string(k.offset);
          } else if (k.kind == Tok::Op && k.text == "(") {
            e.key = parse_pipe();
            expect_op(")");
          } else {
            fail_at(k.offset, fmt::format("unexpected '{}'", k.text));
          }
          // Without a variable as the key nothing would be bound, so a nested pattern is mandatory
          // here.
          expect_op(":");
          e.value = parse_pattern();
        }
        p->entries.push_back(std::move(e));
      } while (accept_op(","));
      expect_op("}");
      return p;
    }
    unexpected();
  }


  std::uint32_t read_hex4() {
    if (pos_ + 4 > src_.size()) fail_at(pos_, "invalid \\u escape");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = src_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else fail_at(pos_ - 1, "invalid \\u escape");
    }
    return v;
  }

  // After the opening quote: literal text and `\(…)` parts up to the close.
  Node* parse_string(std::size_t off) {
    Node* str = make(NodeKind::Str, off);
    std::string text;
    // Ends the current run of literal text and appends it to the list, skipping empty runs so that
    // adjacent interpolations add no blank pieces.
    auto flush = [&] {
      if (!text.empty()) {
        str->list.push_back(literal(JqValue::string(std::move(text)), off));
        // A moved-from string has unspecified contents, so it is cleared before more text is
        // appended.
        text.clear();
      }
    };
    for (;;) {
      // Reported at the opening quote, which helps more than the end of the source, where the scan
      // stopped.
      if (pos_ >= src_.size()) fail_at(off, "unterminated string");
      char c = src_[pos_++];
      if (c == '"') break;
      if (c != '\\') {
        text += c;
        continue;
      }
      if (pos_ >= src_.size()) fail_at(off, "unterminated string");
      char e = src_[pos_++];
      switch (e) {
        case '"': text += '"'; break;
        case '\\': text += '\\'; break;
        case '/': text += '/'; break;
        case 'b': text += '\b'; break;
        case 'f': text += '\f'; break;
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'u': {
          std::uint32_t cp = read_hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && src_.substr(pos_, 2) == "\\u") {
            std::size_t save = pos_;
            pos_ += 2;
            std::uint32_t lo = read_hex4();
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;
            }
          }
          // A surrogate without its partner is no valid character and cannot be encoded in UTF-8,
          // so the replacement character stands in.
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
          append_utf8(text, cp);
          break;
        }
        case '(': {
          // Text before the interpolation has to enter the list first, or the pieces would be
          // joined out of order.
          flush();
          has_peek_ = false;
          str->list.push_back(parse_pipe());
          // Peeking leaves pos_ directly behind the `)`, because lex() skips space before a token
          // and not after it. Spaces that follow the parenthesis therefore remain part of the
          // string.
          if (!at_op(")")) unexpected();
          // Drop the peeked ')' and go on reading text right after it.
          has_peek_ = false;
          break;
        }
        default: fail_at(pos_ - 2, fmt::format("invalid escape '\\{}'", e));
      }
    }
    flush();
    if (str->list.empty()) return literal(JqValue::string(""), off);
    if (str->list.size() == 1 && str->list[0]->kind == NodeKind::Literal) return str->list[0];
    return str;
  }

  // Called with the `{` consumed. The list alternates keys and values, so `{a: 1, b: 2}` gives
  // four entries, and whoever reads it must step by two. A trailing comma is an error.
  Node* parse_object(std::size_t off) {
    Node* obj = make(NodeKind::ObjectCons, off);
    if (accept_op("}")) return obj;
    do {
      Token k = next();
      Node* key = nullptr;
      Node* value = nullptr;
      // `{$x}` means `{"x": $x}`. The value is complete here, so a colon after it is rejected at
      // the closing-brace check.
      if (k.kind == Tok::Var) {
        if (k.text == "__loc__") fail_at(k.offset, "$__loc__ is not supported");
        key = literal(JqValue::string(k.text), k.offset);
        value = make(NodeKind::Var, k.offset);
        value->name = k.text;
      } else if (k.kind == Tok::Ident || k.kind == Tok::Keyword) {
        key = literal(JqValue::string(k.text), k.offset);
      } else if (k.kind == Tok::Number) {
        // The key is the number's source text, so `{1.0: 2}` has the key `1.0`. It needs an
        // explicit value, as does a key in parentheses.
        key = literal(JqValue::string(k.text), k.offset);
        if (!at_op(":")) unexpected();
      } else if (k.kind == Tok::Quote) {
        key = parse_string(k.offset);
      } else if (k.kind == Tok::Op && k.text == "(") {
        key = parse_pipe();
        expect_op(")");
        if (!at_op(":")) unexpected();
      } else if (k.kind == Tok::Format) {
        fail_at(k.offset, fmt::format("format strings such as {} are not supported", k.text));
      } else {
        fail_at(k.offset, k.kind == Tok::End ? "unexpected end of expression" : fmt::format("unexpected '{}'", k.text));
      }
      if (value == nullptr) {
        if (accept_op(":")) {
          // parse_pipe would take the comma before the next entry as an operator. Alternatives
          // joined by `|` are read here instead, which leaves the comma to the outer loop.
          value = parse_alt();
          while (accept_op("|")) value = binary(NodeKind::Pipe, value, parse_alt());
        } else {
          // `{a}` is short for `{a: .a}`. The key node is then reachable twice, as the key and as
          // the index of the value, so a pass over the tree must cope with visiting it again.
          Node* ix = step(NodeKind::Index, make(NodeKind::Identity, k.offset));
          ix->b = key;
          value = ix;
        }
      }
      obj->list.push_back(key);
      obj->list.push_back(value);
    } while (accept_op(","));
    expect_op("}");
    return obj;
  }

  // Consumes its first token, so the helpers it calls start just after the opening quote, brace or
  // keyword. Steps that follow the term are left to parse_primary_with_steps.
  Node* parse_primary() {
    Token t = next();
    switch (t.kind) {
      case Tok::End: fail_at(t.offset, "unexpected end of expression");
      case Tok::Number: {
        auto v = parse_number_literal(t.text);
        if (!v) fail_at(t.offset, v.error().display());
        return literal(std::move(*v), t.offset);
      }
      case Tok::Quote: return parse_string(t.offset);
      case Tok::Format: fail_at(t.offset, fmt::format("format strings such as {} are not supported", t.text));
      case Tok::Field: return field(make(NodeKind::Identity, t.offset), t.text, t.offset);
      case Tok::Dot: {
        Node* id = make(NodeKind::Identity, t.offset);
        if (peek().kind == Tok::Quote) {
          Node* n = step(NodeKind::Index, id);
          // next() takes the quote and yields its offset before parse_string runs, which leaves
          // pos_ on the first byte of the contents.
          n->b = parse_string(next().offset);
          return n;
        }
        return id;
      }
      case Tok::DotDot: {
        // `..` becomes a call of `recurse` without arguments, so it needs no node kind of its own.
        Node* n = make(NodeKind::Call, t.offset);
        n->name = "recurse";
        return n;
      }
      case Tok::Var: {
        if (t.text == "__loc__") fail_at(t.offset, "$__loc__ is not supported");
        Node* n = make(NodeKind::Var, t.offset);
        n->name = t.text;
        return n;
      }
      case Tok::Keyword: return parse_keyword(t);
      case Tok::Ident: {
        // `break` is special only when a variable follows; otherwise it is an ordinary function
        // name.
        if (t.text == "break" && peek().kind == Tok::Var) {
          Node* b = make(NodeKind::Break, t.offset);
          b->name = next().text;
          return b;
        }
        Node* n = make(NodeKind::Call, t.offset);
        n->name = t.text;
        if (accept_op("(")) {
          do {
            n->list.push_back(parse_pipe());
          } while (accept_op(";"));
          expect_op(")");
        }
        return n;
      }
      case Tok::Op:
        if (t.text == "(") {
          Node* n = parse_pipe();
          expect_op(")");
          return n;
        }
        if (t.text == "[") {
          Node* n = make(NodeKind::ArrayCons, t.offset);
          if (!accept_op("]")) {
            n->a = parse_pipe();
            expect_op("]");
          }
          return n;
        }
        if (t.text == "{") return parse_object(t.offset);
        break;
    }
    fail_at(t.offset, fmt::format("unexpected '{}'", t.text));
  }

  // Called with the keyword already consumed and passed in `t`.
  Node* parse_keyword(const Token& t) {
    if (t.text == "if") {
      Node* n = make(NodeKind::If, t.offset);
      n->a = parse_pipe();
      expect_keyword("then");
      n->b = parse_pipe();
      if (at_keyword("elif")) {
        // An `elif` becomes an If nested in the else branch. That inner call consumes the single
        // `end`, so this level returns without expecting one.
        Token e = next();
        e.text = "if";
        n->c = parse_keyword(e);
        return n;
      }
      if (at_keyword("else")) {
        next();
        n->c = parse_pipe();
      }
      expect_keyword("end");
      return n;
    }
    if (t.text == "try") {
      Node* n = make(NodeKind::Try, t.offset);
      // The body is a single term with its steps, so `try .a | f` is (try .a) | f.
      n->a = parse_postfix_no_bind();
      if (at_keyword("catch")) {
        next();
        n->b = parse_postfix_no_bind();
      }
      return n;
    }
    if (t.text == "reduce" || t.text == "foreach") {
      bool reduce = t.text == "reduce";
      Node* n = make(reduce ? NodeKind::Reduce : NodeKind::Foreach, t.offset);
      // Parsed without the binding form, because parse_postfix would take the `as` for itself and
      // expect a `|` after the pattern.
      n->a = parse_primary_with_steps();
      expect_keyword("as");
      n->pattern = parse_pattern();
      expect_op("(");
      n->b = parse_pipe();
      expect_op(";");
      n->c = parse_pipe();
      // Only `foreach` may have a third part; in `reduce` a second `;` fails at the closing
      // parenthesis.
      if (!reduce && accept_op(";")) n->d = parse_pipe();
      expect_op(")");
      return n;
    }
    if (t.text == "label") {
      Token v = next();
      if (v.kind != Tok::Var) fail_at(v.offset, fmt::format("unexpected '{}'", v.text));
      Node* n = make(NodeKind::Label, t.offset);
      n->name = v.text;
      expect_op("|");
      n->a = parse_pipe();
      return n;
    }
    if (t.text == "def") {
      // parse_def expects to take `def` itself, so the token is put back. This loses nothing,
      // since parse_primary has just emptied the lookahead. It allows a definition inside a term,
      // as in `1 + def f: 2; f`.
      has_peek_ = true;
      peeked_ = t;
      return parse_def();
    }
    if (t.text == "import" || t.text == "include") fail_at(t.offset, "modules are not supported");
    if (t.text == "__loc__") fail_at(t.offset, "$__loc__ is not supported");
    fail_at(t.offset, fmt::format("unexpected '{}'", t.text));
  }

  // A term with its steps but without a trailing `as` binding.
  Node* parse_primary_with_steps() {
    DepthGuard guard(*this);
    Node* t = parse_primary();
    for (;;) {
      const Token& tk = peek();
      if (tk.kind == Tok::Field) {
        Token f = next();
        t = field(t, f.text, f.offset);
      } else if (tk.kind == Tok::Dot) {
        std::size_t off = next().offset;
        // After a dot a quoted name or a bracket may follow, so `.a."b"` and `.a.[0]` are accepted
        // like `.a["b"]` and `.a[0]`.
        if (peek().kind == Tok::Quote) {
          Node* n = step(NodeKind::Index, t);
          n->b = parse_string(next().offset);
          t = n;
        } else if (accept_op("[")) {
          t = parse_bracket(t);
        } else {
          fail_at(off, "unexpected '.'");
        }
      } else if (at_op("[")) {
        next();
        t = parse_bracket(t);
      } else if (at_op("?")) {
        next();
        if ((t->kind == NodeKind::Index || t->kind == NodeKind::Slice || t->kind == NodeKind::Iterate) &&
            !t->opt) {
          t->opt = true;
        } else {
          Node* n = make(NodeKind::Try, t->offset);
          n->a = t;
          t = n;
        }
      } else {
        return t;
      }
    }
  }

  // Leaves a following `as` to the caller, so `try .a as $x | $x` binds the result of the whole
  // `try`.
  Node* parse_postfix_no_bind() { return parse_primary_with_steps(); }
};

}  // namespace

// Turns the parser's exception into a list with one message. Other exceptions, such as a failed
// allocation, pass through to the caller.
std::expected<std::unique_ptr<Ast>, std::vector<std::string>> parse_filter(std::string_view text) {
  try {
    Parser p(text);
    return p.run();
  } catch (const SyntaxError& e) {
    return std::unexpected(std::vector<std::string>{e.message});
  }
}

}  // namespace tarnwick::jq_filter
