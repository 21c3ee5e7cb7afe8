#include "util/json.h"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "util/format.h"
#include "util/hex.h"
#include "util/strings.h"

namespace zovuduv::util::json {
namespace {

namespace bj = boost::json;

std::string_view View(bj::string_view s) { return {s.data(), s.size()}; }

// ---------------------------------------------------------------------------------------------
// String escaping

struct Escape {
  uint8_t len = 0;  // 0: the byte is written as it is
  char text[7] = {};
};

constexpr std::array<Escape, 128> kEscapes = [] {
  std::array<Escape, 128> t{};
  constexpr char kHex[] = "0123456789abcdef";
  auto set = [&t](unsigned char c, std::string_view s) {
    t[c].len = static_cast<uint8_t>(s.size());
    for (size_t i = 0; i < s.size(); ++i) t[c].text[i] = s[i];
  };
  for (unsigned c = 0; c < 0x20; ++c) {
    const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
    set(static_cast<unsigned char>(c), std::string_view(u, 6));
  }
  set('\b', "\\b");
  set('\f', "\\f");
  set('\n', "\\n");
  set('\r', "\\r");
  set('\t', "\\t");
  set('"', "\\\"");
  set('\\', "\\\\");
  // Go escapes these so that JSON can be embedded in HTML.
  set('<', "\\u003c");
  set('>', "\\u003e");
  set('&', "\\u0026");
  return t;
}();

// True for bytes that need a look: escapes and everything non-ASCII.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c >= 0x80 || kEscapes[c & 0x7F].len != 0;
  return t;
}();

// Number of leading bytes that are copied unchanged.
size_t PlainPrefix(const uint8_t* p, size_t n) {
  size_t i = 0;
#ifdef __SSE2__
  // Signed compare: bytes >= 0x80 are negative, so one compare catches controls and non-ASCII.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_cmplt_epi8(v, space);
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, quote));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, backslash));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, lt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, gt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, amp));
    const int mask = _mm_movemask_epi8(m);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < n && !kSpecial[p[i]]) ++i;
  return i;
}

// Length of the valid UTF-8 sequence at `p`, or 0 when the byte starts none. This is the
// check of Go's utf8.DecodeRune: overlong forms, surrogates and code points above U+10FFFF are
// invalid, and so is a sequence cut short.
size_t Utf8Length(const uint8_t* p, size_t avail) {
  const uint8_t c = p[0];
  auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3) return 0;
    const uint8_t lo = c == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4) return 0;
    const uint8_t lo = c == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Numbers

// Go's strconv.AppendFloat(f, 'f' or 'e', -1): the shortest digits that read back as the
// same value, laid out by hand. std::to_chars in fixed form would print exact digits instead
// (2^64 as "18446744073709551616" where Go writes "18446744073709552000").
template <typename F>
void AppendFloat(std::string* out, F v) {
  char buf[48];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));  // "-d.ddde+XX"
  const size_t e_pos = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp);
  const F a = std::fabs(v);
  if (a != 0 && (a < F(1e-6) || a >= F(1e21))) {
    // Go's JSON encoder writes "1e-7" where strconv gives "1e-07"; positive exponents here
    // have two digits or more anyway.
    out->append(sci.data(), e_pos + 2);  // mantissa, 'e' and sign
    AppendDecimal(out, exp < 0 ? -exp : exp);
    return;
  }
  // Digits without the point, and where the point goes: 1.5e+2 -> "15", after 3 digits.
  std::string_view mant = sci.substr(0, e_pos);
  if (mant[0] == '-') {
    out->push_back('-');
    mant.remove_prefix(1);
  }
  char digits[24];
  size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  const int point = exp + 1;
  if (point <= 0) {
    out->append("0.");
    out->append(static_cast<size_t>(-point), '0');
    out->append(digits, nd);
  } else if (static_cast<size_t>(point) >= nd) {
    out->append(digits, nd);
    out->append(static_cast<size_t>(point) - nd, '0');
  } else {
    out->append(digits, static_cast<size_t>(point));
    out->push_back('.');
    out->append(digits + point, nd - static_cast<size_t>(point));
  }
}

// Go's strconv.FormatFloat(f, 'g', -1, bits) of a non-finite value.
std::string NonFiniteText(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// ---------------------------------------------------------------------------------------------
// Base64

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> kBase64Decode = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64[i])] = static_cast<int8_t>(i);
  return t;
}();

void AppendBase64(std::string* out, std::span<const uint8_t> data) {
  const size_t start = out->size();
  out->resize(start + (data.size() + 2) / 3 * 4);
  char* p = out->data() + start;
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    *p++ = kBase64[v >> 18];
    *p++ = kBase64[v >> 12 & 63];
    *p++ = kBase64[v >> 6 & 63];
    *p++ = kBase64[v & 63];
  }
  if (const size_t rest = data.size() - i; rest > 0) {
    const uint32_t v = uint32_t{data[i]} << 16 | (rest == 2 ? uint32_t{data[i + 1]} << 8 : 0);
    *p++ = kBase64[v >> 18];
    *p++ = kBase64[v >> 12 & 63];
    *p++ = rest == 2 ? kBase64[v >> 6 & 63] : '=';
    *p++ = '=';
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

}  // namespace

struct StreamParser::Taker {
  // Room for a few typical elements; a larger one borrows from the heap for its time.
  static constexpr size_t kKept = size_t{256} << 10;

  Taker(std::vector<std::string> p, ElementSink* s) : path(std::move(p)), sink(s) {}
  // The room exists only while a taken array is open: a reader waiting between texts (one
  // per peer stream) holds none of it.
  void Begin() {
    if (!buffer) buffer = std::make_unique_for_overwrite<unsigned char[]>(kKept);
    Clear();
  }
  void End() {
    stack.reset();
    memory.reset();
    buffer.reset();
  }
  // Hands the element just built out and clears the storage for the next.
  void Emit() {
    {
      const bj::value element = stack.release();
      sink->Element(element);
    }
    Clear();
  }
  // A new resource rather than release(): Boost's monotonic resource keeps doubling the size of
  // its next block across releases, so after a few dozen large elements it would ask the heap
  // for terabytes.
  void Clear() {
    stack.reset();
    if (!buffer) return;
    memory.emplace(buffer.get(), kKept);
    stack.reset(bj::storage_ptr(&*memory));
  }

  const std::vector<std::string> path;
  ElementSink* const sink;
  std::unique_ptr<unsigned char[]> buffer;
  std::optional<bj::monotonic_resource> memory;
  bj::value_stack stack;
};

namespace {

// Builds the value tree like Boost's own parser does, but converts numbers with fractions or
// exponents by std::from_chars: Boost 1.81's fast conversion is off by one unit in the last
// place for many inputs, which would change the bytes of records read and written again.
// With a taker, the elements of the array at its path are built apart and handed out.
class TreeBuilder {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  // `sp` holds the stack's working storage (the text of an unfinished string among it).
  explicit TreeBuilder(bj::storage_ptr sp = {}) : st(std::move(sp)) {}

  bj::value_stack st;
  std::string bad_number;  // set when a number was out of the range of a double
  StreamParser::Taker* taker = nullptr;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    Open(false);
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    if (InElement()) {
      taker->stack.push_object(n);
      CloseInElement();
      return true;
    }
    st.push_object(n);
    if (on_path_ == depth_) --on_path_;
    --depth_;
    next_on_path_ = false;
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    Open(true);
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    if (InElement()) {
      taker->stack.push_array(n);
      CloseInElement();
      return true;
    }
    if (taken_ != 0) {  // the taken array: empty in the tree
      st.push_array(0);
      taken_ = 0;
      taker->End();
    } else {
      st.push_array(n);
    }
    --depth_;
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    Values().push_chars(s);
    if (WatchesKeys()) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    Values().push_key(s);
    if (WatchesKeys()) {
      key_.append(s.data(), s.size());
      OnPathKey();
      key_.clear();
    }
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    Values().push_chars(s);
    if (WatchesTop()) KeepTop(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    Values().push_string(s);
    if (WatchesTop()) {
      KeepTop(s);
      if (!top_long_) taker->sink->TopString(top_key_, top_string_);
      top_string_.clear();
      top_long_ = false;
    }
    AfterScalar();
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, bj::string_view, bj::error_code&) {
    number_.clear();
    Values().push_int64(i);
    AfterScalar();
    return true;
  }
  bool on_uint64(uint64_t u, bj::string_view, bj::error_code&) {
    number_.clear();
    Values().push_uint64(u);
    AfterScalar();
    return true;
  }
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    std::string_view text = View(s);
    if (!number_.empty()) {
      number_.append(s.data(), s.size());
      text = number_;
    }
    double d = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      if (!IsUnderflow(text)) {
        bad_number = text;
        ec = bj::error::exponent_overflow;
        return false;
      }
      d = text[0] == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
      ec = bj::error::syntax;  // the grammar was already checked; this cannot happen
      return false;
    }
    number_.clear();
    Values().push_double(d);
    AfterScalar();
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    Values().push_bool(b);
    AfterScalar();
    return true;
  }
  bool on_null(bj::error_code&) {
    Values().push_null();
    AfterScalar();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  // Ready for a new text; the value stack keeps its storage.
  void Reset() {
    st.reset();
    bad_number.clear();
    number_.clear();
    if (taker != nullptr && (taken_ != 0 || depth_ != 0)) taker->End();
    depth_ = 0;
    on_path_ = 0;
    taken_ = 0;
    next_on_path_ = false;
    key_.clear();
    top_key_.clear();
    top_string_.clear();
    top_long_ = false;
  }

 private:
  // A sink wants short top strings (a type); a long one is not copied a second time.
  void KeepTop(bj::string_view s) {
    if (top_long_) return;
    if (top_string_.size() + s.size() > ElementSink::kMaxTopString) {
      top_long_ = true;
      std::string().swap(top_string_);
      return;
    }
    top_string_.append(s.data(), s.size());
  }

  // from_chars reports both overflow and underflow as out of range. Such a number lies far
  // outside 1e-300..1e300, so the sign of its decimal exponent tells which it was; underflow
  // reads as zero, as in Go.
  static bool IsUnderflow(std::string_view t) {
    size_t i = t[0] == '-' ? 1 : 0;
    int64_t magnitude = 0;  // decimal exponent of the leading digit, roughly
    while (i < t.size() && t[i] == '0') ++i;
    int64_t int_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++int_digits;
    if (int_digits > 0) {
      magnitude = int_digits;
    }
    if (i < t.size() && t[i] == '.') {
      ++i;
      int64_t zeros = 0;
      while (i < t.size() && t[i] == '0') ++i, ++zeros;
      if (int_digits == 0) magnitude = -zeros;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      const bool neg = i < t.size() && t[i] == '-';
      if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
      int64_t e = 0;
      for (; i < t.size(); ++i) e = std::min<int64_t>(e * 10 + (t[i] - '0'), int64_t{1} << 40);
      magnitude += neg ? -e : e;
    }
    return magnitude <= 0;
  }

  // Where the values of the taken array's elements go, else the tree.
  bj::value_stack& Values() { return taken_ != 0 ? taker->stack : st; }
  bool InElement() const { return taken_ != 0 && depth_ > taken_; }
  // Keys matter in the objects on the way to the taken array.
  bool WatchesKeys() const { return taker != nullptr && taken_ == 0 && depth_ == on_path_; }
  bool WatchesTop() const { return taker != nullptr && taken_ == 0 && depth_ == 1; }

  void Open(bool array) {
    ++depth_;
    if (taker == nullptr || taken_ != 0) return;
    const bool on_path = depth_ == 1 || (on_path_ == depth_ - 1 && next_on_path_);
    next_on_path_ = false;
    if (!on_path) return;
    if (depth_ - 1 == taker->path.size()) {
      if (array && taker->sink->Take()) {
        taken_ = depth_;
        taker->Begin();
      }
    } else if (!array) {
      on_path_ = depth_;
    }
  }
  void OnPathKey() {
    if (depth_ == 1) top_key_ = key_;
    next_on_path_ = depth_ - 1 < taker->path.size() && key_ == taker->path[depth_ - 1];
    if (next_on_path_) taker->sink->Start();
  }
  void CloseInElement() {
    if (depth_-- == taken_ + 1) taker->Emit();
  }
  void AfterScalar() {
    if (taken_ != 0 && depth_ == taken_) taker->Emit();
  }

  std::string number_;         // text of a number delivered in parts
  size_t depth_ = 0;           // open arrays and objects
  size_t on_path_ = 0;         // of them, the objects on the way to the taken array
  size_t taken_ = 0;           // depth of the taken array while it is open, else 0
  bool next_on_path_ = false;  // the key just read continues the way
  std::string key_;
  std::string top_key_;
  std::string top_string_;
  bool top_long_ = false;
};

// ---------------------------------------------------------------------------------------------
// Decoding fields

std::string_view KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
    default:
      return "number";
  }
}

// Go names the number itself when it does not fit a numeric field ("number -1").
std::string NumberText(const bj::value& v) {
  std::string s = "number ";
  if (v.is_int64()) {
    AppendDecimal(&s, v.get_int64());
  } else if (v.is_uint64()) {
    AppendDecimal(&s, v.get_uint64());
  } else {
    AppendFloat(&s, v.get_double());
  }
  return s;
}

Error TypeError(std::string_view what, std::string_view field, std::string_view type) {
  return Error(Format("json: cannot unmarshal %s into field %q of type %s", what, field, type));
}

Error TypeError(const bj::value& v, std::string_view field, std::string_view type) {
  return TypeError(KindName(v), field, type);
}

// Reads an integer field into [lo, hi]. Floats, even integral ones like 1.0 or 1e2, are
// refused, as Go refuses them for integer fields.
template <typename T>
Result<> DecodeInteger(const bj::value& v, std::string_view field, std::string_view type, T* out) {
  if (v.is_null()) return Ok();
  if (v.is_int64()) {
    const int64_t i = v.get_int64();
    if constexpr (std::is_signed_v<T>) {
      if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) {
        *out = static_cast<T>(i);
        return Ok();
      }
    } else {
      if (i >= 0 && static_cast<uint64_t>(i) <= std::numeric_limits<T>::max()) {
        *out = static_cast<T>(i);
        return Ok();
      }
    }
    return TypeError(NumberText(v), field, type);
  }
  if (v.is_uint64()) {
    if (v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      *out = static_cast<T>(v.get_uint64());
      return Ok();
    }
    return TypeError(NumberText(v), field, type);
  }
  if (v.is_double()) return TypeError(NumberText(v), field, type);
  return TypeError(v, field, type);
}

const bj::value* Find(const bj::object& o, std::string_view key) {
  return o.if_contains(bj::string_view(key.data(), key.size()));
}

template <typename T>
Result<> GetField(const bj::object& o, std::string_view key, T* out) {
  const bj::value* v = Find(o, key);
  if (v == nullptr) return Ok();
  return Decode(*v, key, out);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writer

void AppendQuoted(std::string* out, std::string_view s) {
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (true) {
    i += PlainPrefix(p + i, n - i);
    if (i == n) break;
    const uint8_t c = p[i];
    if (c < 0x80) {
      out->append(s.data() + run, i - run);
      const Escape& e = kEscapes[c];
      out->append(e.text, e.len);
      run = ++i;
      continue;
    }
    const size_t len = Utf8Length(p + i, n - i);
    if (len == 0) {
      out->append(s.data() + run, i - run);
      out->append("\\ufffd");
      run = ++i;
    } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8) {
      // U+2028 and U+2029 end lines in JavaScript.
      out->append(s.data() + run, i - run);
      out->append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      run = i;
    } else {
      i += len;
    }
  }
  out->append(s.data() + run, n - run);
  out->push_back('"');
}

void Writer::NewLine() {
  out_->push_back('\n');
  out_->append(static_cast<size_t>(depth_) * static_cast<size_t>(indent_), ' ');
}

void Writer::Prefix() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_elements_) out_->push_back(',');
  if (indent_ > 0 && depth_ > 0) NewLine();
  has_elements_ = true;
}

void Writer::Fail(Error e) {
  if (!error_) error_ = std::move(e);
}

void Writer::BeginObject() {
  Prefix();
  out_->push_back('{');
  ++depth_;
  has_elements_ = false;
}

void Writer::EndObject() {
  assert(depth_ > 0);
  --depth_;
  if (has_elements_ && indent_ > 0) NewLine();
  out_->push_back('}');
  has_elements_ = true;
}

void Writer::BeginArray() {
  Prefix();
  out_->push_back('[');
  ++depth_;
  has_elements_ = false;
}

void Writer::EndArray() {
  assert(depth_ > 0);
  --depth_;
  if (has_elements_ && indent_ > 0) NewLine();
  out_->push_back(']');
  has_elements_ = true;
}

void Writer::Key(std::string_view key) {
  Prefix();
  AppendQuoted(out_, key);
  out_->push_back(':');
  if (indent_ > 0) out_->push_back(' ');
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  Prefix();
  AppendQuoted(out_, s);
}

void Writer::Int(int64_t v) {
  Prefix();
  AppendDecimal(out_, v);
}

void Writer::Uint(uint64_t v) {
  Prefix();
  AppendDecimal(out_, v);
}

void Writer::Double(double v) {
  Prefix();
  if (!std::isfinite(v)) {
    Fail(Error("json: unsupported value: " + NonFiniteText(v)));
    out_->append("null");
    return;
  }
  AppendFloat(out_, v);
}

void Writer::Float(float v) {
  Prefix();
  if (!std::isfinite(v)) {
    Fail(Error("json: unsupported value: " + NonFiniteText(v)));
    out_->append("null");
    return;
  }
  AppendFloat(out_, v);
}

void Writer::Bool(bool v) {
  Prefix();
  out_->append(v ? "true" : "false");
}

void Writer::Null() {
  Prefix();
  out_->append("null");
}

void Writer::Raw(std::string_view json) {
  Prefix();
  out_->append(json);
}

void Writer::Bytes(std::span<const uint8_t> data) {
  Prefix();
  out_->push_back('"');
  AppendBase64(out_, data);
  out_->push_back('"');
}

void Writer::HexString(std::span<const uint8_t> data) {
  Prefix();
  out_->push_back('"');
  AppendHex(out_, data);
  out_->push_back('"');
}

void Writer::Time(const TimeWithOffset& t) {
  Prefix();
  const size_t start = out_->size();
  out_->push_back('"');
  AppendRFC3339Nano(out_, t);
  // Go refuses years outside 0000-9999: a leading '-' or a fifth year digit.
  if ((*out_)[start + 1] == '-' || (*out_)[start + 5] != '-') {
    Fail(
        Error("json: error calling MarshalJSON for type time.Time: "
              "Time.MarshalJSON: year outside of range [0,9999]"));
    out_->resize(start);
    out_->append("null");
    return;
  }
  out_->push_back('"');
}

void Writer::StringList(std::span<const std::string> items) {
  BeginArray();
  for (const std::string& s : items) String(s);
  EndArray();
}

void Writer::Value(const bj::value& v, KeyOrder order) {
  switch (v.kind()) {
    case bj::kind::null:
      Null();
      return;
    case bj::kind::bool_:
      Bool(v.get_bool());
      return;
    case bj::kind::int64:
      Int(v.get_int64());
      return;
    case bj::kind::uint64:
      Uint(v.get_uint64());
      return;
    case bj::kind::double_:
      Double(v.get_double());
      return;
    case bj::kind::string:
      String(View(v.get_string()));
      return;
    case bj::kind::array:
      BeginArray();
      for (const bj::value& e : v.get_array()) Value(e, order);
      EndArray();
      return;
    case bj::kind::object: {
      const bj::object& o = v.get_object();
      BeginObject();
      if (order == KeyOrder::kInsertion) {
        for (const bj::key_value_pair& kv : o) {
          Key(View(kv.key()));
          Value(kv.value(), order);
        }
      } else {
        std::vector<const bj::key_value_pair*> members;
        members.reserve(o.size());
        for (const bj::key_value_pair& kv : o) members.push_back(&kv);
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
          return View(a->key()) < View(b->key());  // bytes compare unsigned
        });
        for (const bj::key_value_pair* kv : members) {
          Key(View(kv->key()));
          Value(kv->value(), order);
        }
      }
      EndObject();
      return;
    }
  }
}

Result<> Writer::status() const {
  if (error_) return *error_;
  return Ok();
}

namespace {

Result<std::string> MarshalWith(const bj::value& v, int indent, KeyOrder order) {
  std::string out;
  Writer w(&out, indent);
  w.Value(v, order);
  ZV_RETURN_IF_ERROR(w.status());
  return out;
}

}  // namespace

Result<std::string> Marshal(const bj::value& v, int indent) {
  return MarshalWith(v, indent, KeyOrder::kSorted);
}

Result<std::string> MarshalOrdered(const bj::value& v, int indent) {
  return MarshalWith(v, indent, KeyOrder::kInsertion);
}

// ---------------------------------------------------------------------------------------------
// Reading

Result<bj::value> Parse(std::string_view text, const ParseLimits& limits) {
  if (text.size() > limits.max_bytes) {
    return Error(Format("json: text of %d bytes exceeds the limit of %d bytes", text.size(),
                        limits.max_bytes));
  }
  bj::parse_options opt;
  opt.max_depth = limits.max_depth;
  try {
    bj::basic_parser<TreeBuilder> p(opt);
    p.handler().st.reset();
    bj::error_code ec;
    const size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (!ec && n < text.size()) ec = bj::error::extra_data;
    if (ec) {
      if (!p.handler().bad_number.empty()) {
        return Error(Format("json: cannot unmarshal number %s into a float64 value",
                            p.handler().bad_number));
      }
      return Error(Format("json: %s at offset %d", ec.message(), n));
    }
    return p.handler().st.release();
  } catch (const std::exception& e) {
    // Allocation failures and the parser's size limits.
    return Error(Format("json: %s", e.what()));
  }
}

namespace {

// Walks a text for its keys only: each open object keeps the keys seen so far.
class KeyChecker {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  std::vector<std::vector<std::string>> open;  // keys of each open object, sorted
  std::string key;
  std::string duplicate;
  bool found = false;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    open.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    open.pop_back();
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t, bj::error_code&) { return true; }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    key.append(s.data(), s.size());
    std::vector<std::string>& keys = open.back();
    const auto it = std::lower_bound(keys.begin(), keys.end(), key);
    if (it != keys.end() && *it == key) {
      duplicate = std::move(key);
      found = true;
      ec = bj::error::syntax;
      return false;
    }
    keys.insert(it, std::move(key));
    key.clear();
    return true;
  }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

}  // namespace

Result<bj::value> ParseStrict(std::string_view text, const ParseLimits& limits) {
  ZV_ASSIGN_OR_RETURN(bj::value v, Parse(text, limits));
  // The text is valid and within the limits: only a repeated key can stop this walk.
  bj::parse_options opt;
  opt.max_depth = limits.max_depth;
  try {
    bj::basic_parser<KeyChecker> p(opt);
    bj::error_code ec;
    const size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (p.handler().found || ec) {
      return Error(Format("json: duplicate key %q at offset %d", p.handler().duplicate, n));
    }
  } catch (const std::exception& e) {
    return Error(Format("json: %s", e.what()));
  }
  return v;
}

// The header's Impl is only a base: the parser's handler lives in this file alone.
struct StreamParser::Impl {
  virtual ~Impl() = default;
};

namespace {

// Working storage from the heap, each block reported to a meter first.
class MeteredResource final : public bj::memory_resource {
 public:
  explicit MeteredResource(MemoryMeter* meter) : meter_(meter) {}

 private:
  void* do_allocate(size_t n, size_t align) override {
    if (!meter_->Take(n)) throw std::runtime_error("memory budget exhausted");
    try {
      return ::operator new(n, std::align_val_t(align));
    } catch (...) {
      meter_->Give(n);
      throw;
    }
  }
  void do_deallocate(void* p, size_t n, size_t align) override {
    ::operator delete(p, std::align_val_t(align));
    meter_->Give(n);
  }
  bool do_is_equal(const bj::memory_resource& other) const noexcept override {
    return this == &other;
  }

  MemoryMeter* const meter_;
};

struct StreamState final : StreamParser::Impl {
  explicit StreamState(const ParseLimits& l)
      : limits(l),
        metered(l.meter),
        parser(Options(l), l.meter != nullptr ? bj::storage_ptr(&metered) : bj::storage_ptr()) {
    parser.handler().st.reset();
  }
  static bj::parse_options Options(const ParseLimits& l) {
    bj::parse_options opt;
    opt.max_depth = l.max_depth;
    return opt;
  }
  // The error of Parse for `ec` at `offset`.
  Error Failure(bj::error_code ec, size_t offset) const {
    if (!parser.handler().bad_number.empty()) {
      return Error(Format("json: cannot unmarshal number %s into a float64 value",
                          parser.handler().bad_number));
    }
    return Error(Format("json: %s at offset %d", ec.message(), offset));
  }

  ParseLimits limits;
  MeteredResource metered;  // before the parser, which uses it
  bj::basic_parser<TreeBuilder> parser;
  std::optional<Error> failed;
};

StreamState& State(const std::unique_ptr<StreamParser::Impl>& impl) {
  return static_cast<StreamState&>(*impl);
}

}  // namespace

StreamParser::StreamParser(const ParseLimits& limits)
    : impl_(std::make_unique<StreamState>(limits)) {}

StreamParser::~StreamParser() = default;

void StreamParser::TakeElements(std::vector<std::string> path, ElementSink* sink) {
  State(impl_).parser.handler().taker = nullptr;
  taker_ = std::make_unique<Taker>(std::move(path), sink);
  State(impl_).parser.handler().taker = taker_.get();
}

bool StreamParser::holds_element_storage() const {
  return taker_ != nullptr && taker_->buffer != nullptr;
}

Result<> StreamParser::Write(std::string_view piece) {
  StreamState& st = State(impl_);
  if (st.failed) return *st.failed;
  const size_t before = size_;
  size_ += piece.size();
  if (size_ > st.limits.max_bytes) {
    st.failed = Error(
        Format("json: text of %d bytes exceeds the limit of %d bytes", size_, st.limits.max_bytes));
    return *st.failed;
  }
  if (piece.empty()) return Ok();
  try {
    bj::error_code ec;
    const size_t n = st.parser.write_some(true, piece.data(), piece.size(), ec);
    // The parser stops where a complete value ends; anything after it but white space is extra.
    if (!ec && n < piece.size()) ec = bj::error::extra_data;
    if (ec) st.failed = st.Failure(ec, before + n);
  } catch (const std::exception& e) {
    st.failed = Error(Format("json: %s", e.what()));
  }
  if (st.failed) return *st.failed;
  return Ok();
}

Result<bj::value> StreamParser::Finish() {
  StreamState& st = State(impl_);
  if (st.failed) return *st.failed;
  try {
    bj::error_code ec;
    static constexpr char kNone = 0;
    st.parser.write_some(false, &kNone, 0, ec);
    if (ec) {
      st.failed = st.Failure(ec, size_);
      return *st.failed;
    }
    return st.parser.handler().st.release();
  } catch (const std::exception& e) {
    st.failed = Error(Format("json: %s", e.what()));
    return *st.failed;
  }
}

void StreamParser::Reset() {
  // What the parser keeps between texts grows with the largest one; past a small text it is
  // given back rather than held for the parser's life.
  if (size_ > kKeepStorageUpTo) {
    const ParseLimits limits = State(impl_).limits;
    impl_.reset();
    if (taker_ != nullptr) taker_->End();
    impl_ = std::make_unique<StreamState>(limits);
    State(impl_).parser.handler().taker = taker_.get();
    size_ = 0;
    return;
  }
  StreamState& st = State(impl_);
  st.parser.reset();
  st.parser.handler().Reset();
  st.failed.reset();
  size_ = 0;
}

Result<bj::object> ParseObject(std::string_view text, const ParseLimits& limits) {
  ZV_ASSIGN_OR_RETURN(bj::value v, Parse(text, limits));
  if (v.is_null()) return bj::object();
  if (!v.is_object()) {
    return Error(Format("json: cannot unmarshal %s into a value of type object", KindName(v)));
  }
  return std::move(v.get_object());
}

// ---------------------------------------------------------------------------------------------
// Decoding fields

Result<> Decode(const bj::value& v, std::string_view field, std::string* out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return TypeError(v, field, "string");
  const bj::string& s = v.get_string();
  out->assign(s.data(), s.size());
  return Ok();
}

Result<> Decode(const bj::value& v, std::string_view field, int64_t* out) {
  return DecodeInteger(v, field, "int64", out);
}

Result<> Decode(const bj::value& v, std::string_view field, uint64_t* out) {
  return DecodeInteger(v, field, "uint64", out);
}

Result<> Decode(const bj::value& v, std::string_view field, int32_t* out) {
  return DecodeInteger(v, field, "int32", out);
}

Result<> Decode(const bj::value& v, std::string_view field, uint32_t* out) {
  return DecodeInteger(v, field, "uint32", out);
}

Result<> Decode(const bj::value& v, std::string_view field, bool* out) {
  if (v.is_null()) return Ok();
  if (!v.is_bool()) return TypeError(v, field, "bool");
  *out = v.get_bool();
  return Ok();
}

Result<> Decode(const bj::value& v, std::string_view field, double* out) {
  if (v.is_null()) return Ok();
  if (v.is_double()) {
    *out = v.get_double();
  } else if (v.is_int64()) {
    *out = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    *out = static_cast<double>(v.get_uint64());
  } else {
    return TypeError(v, field, "float64");
  }
  return Ok();
}

Result<> Decode(const bj::value& v, std::string_view field, TimeWithOffset* out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return TypeError(v, field, "time.Time");
  ZV_ASSIGN_OR_RETURN(*out, ParseRFC3339(View(v.get_string())));
  return Ok();
}

Result<> Decode(const bj::value& v, std::string_view field, const bj::object** out) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return TypeError(v, field, "object");
  *out = &v.get_object();
  return Ok();
}

Result<> GetString(const bj::object& o, std::string_view key, std::string* out) {
  return GetField(o, key, out);
}

Result<> GetInt64(const bj::object& o, std::string_view key, int64_t* out) {
  return GetField(o, key, out);
}

Result<> GetUint64(const bj::object& o, std::string_view key, uint64_t* out) {
  return GetField(o, key, out);
}

Result<> GetInt32(const bj::object& o, std::string_view key, int32_t* out) {
  return GetField(o, key, out);
}

Result<> GetUint32(const bj::object& o, std::string_view key, uint32_t* out) {
  return GetField(o, key, out);
}

Result<> GetBool(const bj::object& o, std::string_view key, bool* out) {
  return GetField(o, key, out);
}

Result<> GetDouble(const bj::object& o, std::string_view key, double* out) {
  return GetField(o, key, out);
}

Result<> GetTime(const bj::object& o, std::string_view key, TimeWithOffset* out) {
  return GetField(o, key, out);
}

Result<> GetObject(const bj::object& o, std::string_view key, const bj::object** out) {
  return GetField(o, key, out);
}

Result<> GetArray(const bj::object& o, std::string_view key, const bj::array** out) {
  const bj::value* v = Find(o, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_array()) return TypeError(*v, key, "array");
  *out = &v->get_array();
  return Ok();
}

Result<> GetStringList(const bj::object& o, std::string_view key, std::vector<std::string>* out) {
  const bj::value* v = Find(o, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_array()) return TypeError(*v, key, "[]string");
  std::vector<std::string> list(v->get_array().size());
  for (size_t i = 0; i < list.size(); ++i) {
    ZV_RETURN_IF_ERROR(Decode(v->get_array()[i], key, &list[i]));
  }
  *out = std::move(list);
  return Ok();
}

Result<> GetStringMap(const bj::object& o, std::string_view key,
                      std::map<std::string, std::string, std::less<>>* out) {
  const bj::value* v = Find(o, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_object()) return TypeError(*v, key, "map[string]string");
  for (const auto& [k, item] : v->get_object()) {
    std::string value;
    ZV_RETURN_IF_ERROR(Decode(item, key, &value));
    out->insert_or_assign(std::string(k), std::move(value));
  }
  return Ok();
}

Result<> GetBytes(const bj::object& o, std::string_view key, std::vector<uint8_t>* out) {
  const bj::value* v = Find(o, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return TypeError(*v, key, "[]uint8");
  ZV_ASSIGN_OR_RETURN(*out, Base64Decode(View(v->get_string())));
  return Ok();
}

Result<> GetDuration(const bj::object& o, std::string_view key, std::chrono::nanoseconds* out) {
  const bj::value* v = Find(o, key);
  if (v == nullptr || v->is_null()) return Ok();
  int64_t ns = 0;
  ZV_RETURN_IF_ERROR(DecodeInteger(*v, key, "time.Duration", &ns));
  *out = std::chrono::nanoseconds(ns);
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// Base64

std::string Base64Encode(std::span<const uint8_t> data) {
  std::string out;
  AppendBase64(&out, data);
  return out;
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  auto corrupt = [](size_t at) {
    return Error(Format("illegal base64 data at input byte %d", at));
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quantum = 0;
  int have = 0;     // sextets in `quantum`
  int padding = 0;  // '=' seen so far; only line breaks may follow the last one
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // One '=' after three sextets or two after two.
      if (have < 2 || padding + have >= 4) return corrupt(i);
      ++padding;
      continue;
    }
    const int8_t d = kBase64Decode[c];
    if (d < 0 || padding > 0) return corrupt(i);
    quantum = quantum << 6 | static_cast<uint32_t>(d);
    if (++have == 4) {
      out.push_back(static_cast<uint8_t>(quantum >> 16));
      out.push_back(static_cast<uint8_t>(quantum >> 8));
      out.push_back(static_cast<uint8_t>(quantum));
      quantum = 0;
      have = 0;
    }
  }
  if (have == 0) return out;
  if (have + padding != 4) return corrupt(text.size());
  if (have == 2) {
    out.push_back(static_cast<uint8_t>(quantum >> 4));
  } else {
    out.push_back(static_cast<uint8_t>(quantum >> 10));
    out.push_back(static_cast<uint8_t>(quantum >> 2));
  }
  return out;
}

}  // namespace zovuduv::util::json
