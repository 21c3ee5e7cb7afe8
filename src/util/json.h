// JSON text exactly as Go's encoding/json writes it, and a strict reader for records.
//
// Writing: records stream their fields, in their own order, into a Writer:
//
//   std::string out;
//   json::Writer w(&out);
//   w.BeginObject();
//   w.Key("version"); w.String(version);
//   w.Key("amount");  w.Uint(amount);
//   w.EndObject();
//   ZV_RETURN_IF_ERROR(w.status());
//
// The bytes match Go's encoder (proposal hashes and files depend on them): strings escape
// `"` `\` \b \f \n \r \t, other controls as \u00xx, `<` `>` `&` U+2028 U+2029 as \u escapes, and
// every byte of invalid UTF-8 as \ufffd; floats take the shortest round-trip form, plain for
// 1e-6 <= |x| < 1e21 and exponent form ("1e-7", "1e+21") outside; indent 2 gives
// json.MarshalIndent(v, "", "  ").
//
// Reading: Parse accepts exactly one RFC 8259 text: no comments, trailing commas or trailing
// data; strings with invalid UTF-8 or lone surrogate escapes are rejected (our writer never
// produces them). Integers stay exact as int64/uint64; other numbers become the nearest
// double. Records read their fields with the Get* functions, which leave the output untouched
// when the key is absent or null and never look at unknown keys. Keys match exactly (Go also
// matches them case-insensitively; our records always use the written spelling).
//
// Include <boost/json/value.hpp> (or object.hpp) where parsed values are used; this header
// only declares the types.
//
// Thread-safety: a Writer is used by one thread at a time; the free functions are pure.
// Errors: all failures are Result errors with Go-like texts; nothing throws.
#pragma once

#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/time_text.h"

namespace zovuduv::util::json {

enum class KeyOrder {
  kSorted,     // by bytes, as Go writes maps
  kInsertion,  // as stored in the object
};

// Appends JSON text to a caller-owned string (which must outlive the Writer). The caller
// keeps the calls well-formed (a Key before each object member, balanced Begin/End); misuse is
// a programming error and is not diagnosed. A value that cannot be encoded (a NaN or infinite
// float, a time outside the years 0000-9999) is written as null and recorded in status().
class Writer {
 public:
  // `indent` spaces per level; 0 writes compact text.
  explicit Writer(std::string* out, int indent = 0) : out_(out), indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Float(float v);  // shortest form that reads back as the same float32
  void Bool(bool v);
  void Null();
  // Already-encoded JSON, inserted verbatim (not re-indented, not checked).
  void Raw(std::string_view json);

  // Go's []byte: standard base64 with padding.
  void Bytes(std::span<const uint8_t> data);
  // Lower-case hex of `data` as a string, without an intermediate copy.
  void HexString(std::span<const uint8_t> data);
  // Go's time.Time: RFC 3339 with nanoseconds.
  void Time(const TimeWithOffset& t);
  // Go's time.Duration: integer nanoseconds.
  void Duration(std::chrono::nanoseconds d) { Int(d.count()); }
  // An array of strings ("[]" when empty; write Null() for an absent list).
  void StringList(std::span<const std::string> items);
  // A parsed or built value; objects in `order`.
  void Value(const boost::json::value& v, KeyOrder order = KeyOrder::kSorted);

  // Ok, or the first value that could not be encoded.
  Result<> status() const;
  bool ok() const { return !error_.has_value(); }

 private:
  void Prefix();
  void NewLine();
  void Fail(Error e);

  std::string* out_;
  int indent_;
  int depth_ = 0;
  bool has_elements_ = false;  // the innermost open container already holds an element
  bool after_key_ = false;     // a key was written; its value follows directly
  std::optional<Error> error_;
};

// Appends `s` as a quoted, escaped JSON string.
void AppendQuoted(std::string* out, std::string_view s);

// Go's json.Marshal / json.MarshalIndent(v, "", "  ") of a generic value: object keys sorted
// by bytes, as Go writes maps. Fails for NaN and infinite doubles.
Result<std::string> Marshal(const boost::json::value& v, int indent = 0);
// Like Marshal, keeping each object's stored key order.
Result<std::string> MarshalOrdered(const boost::json::value& v, int indent = 0);

// Told of the working memory a StreamParser takes and gives back for the text in hand (not of
// the finished value). Take may refuse: the text then fails with "json: memory budget
// exhausted". Called on the parser's thread.
class MemoryMeter {
 public:
  virtual bool Take(size_t bytes) = 0;
  virtual void Give(size_t bytes) = 0;

 protected:
  ~MemoryMeter() = default;
};

struct ParseLimits {
  size_t max_bytes = size_t{256} << 20;  // longer texts are refused before parsing
  size_t max_depth = 1000;               // nesting of arrays and objects
  MemoryMeter* meter = nullptr;          // StreamParser only; not owned, outlives the parser
};

// Parses one JSON text (see the header comment for what is refused). Errors name the byte
// offset: "json: syntax error at offset 12".
Result<boost::json::value> Parse(std::string_view text, const ParseLimits& limits = {});

// Takes the elements of one array out of a streamed text as each closes, so that a list of
// many megabytes is never held as one tree (see StreamParser::TakeElements). Called on the
// parser's thread, in the order of the text.
class ElementSink {
 public:
  virtual ~ElementSink() = default;
  // A string member of the top object as it is read, when it is at most kMaxTopString bytes
  // long: what comes before the array may say whether its elements are wanted.
  virtual void TopString(std::string_view key, std::string_view value) = 0;
  static constexpr size_t kMaxTopString = 1024;
  // A key on the way to the array starts (again, when a key repeats): what was taken belongs
  // to a member that the text replaces.
  virtual void Start() = 0;
  // The array opens: true takes its elements, false leaves the array in the tree.
  virtual bool Take() = 0;
  // One element, valid only during the call.
  virtual void Element(const boost::json::value& element) = 0;
};

// Parses one JSON text that arrives in pieces, by the rules of Parse, so that a text of many
// megabytes need not be gathered first: it takes and refuses what Parse does, and its errors
// read as Parse's with offsets from the text's start (cut inside a bad escape or character,
// the error may name a later offset or another fault). Write the pieces in order, then Finish;
// Reset starts a new text. A text longer than limits.max_bytes fails at the piece that goes past
// it.
//
// Ownership: the parser owns what it has built so far; Finish hands the value out.
// Thread-safety: one thread at a time. Errors: a failed Write stays failed (later pieces are
// ignored) and Finish returns that error; nothing throws.
class StreamParser {
 public:
  explicit StreamParser(const ParseLimits& limits = {});
  ~StreamParser();
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  // Feeds the next piece of the text.
  Result<> Write(std::string_view piece);
  // Ends the text: its value, or why it is not one JSON text. Then Reset before the next.
  Result<boost::json::value> Finish();
  // Forgets the text so far (a failure too), ready for the next. The parser's working storage
  // is kept for the next text unless this one was larger than kKeepStorageUpTo bytes: a parser
  // that waits between texts (one per peer stream) holds no more than small texts need.
  void Reset();
  static constexpr size_t kKeepStorageUpTo = size_t{64} << 10;
  // Bytes written since the start or the last Reset.
  size_t size() const { return size_; }
  // From the next text on: the array reached from the top object through the keys of `path`
  // (nonempty), when sink->Take() says so as it opens, goes element by element to `sink`
  // (not owned; it must outlive its use) and stays empty in the tree. The elements share one
  // working storage, made as the array opens and given back as it closes or the text ends. A
  // failed text may have handed out some elements.
  void TakeElements(std::vector<std::string> path, ElementSink* sink);
  // Whether the elements' working storage is held (an array is being taken).
  bool holds_element_storage() const;

  struct Impl;   // the parser's state, known to json.cpp alone
  struct Taker;  // where taken elements are built, known to json.cpp alone

 private:
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Taker> taker_;
  size_t size_ = 0;
};

// Parse, and refuse a text in which one object names a key twice ("json: duplicate key %q at
// offset %d"): where a body carries a password or an amount, which of two values counts must
// not depend on the reader.
Result<boost::json::value> ParseStrict(std::string_view text, const ParseLimits& limits = {});

// Parse, then require an object (null gives an empty object, as Go leaves a struct as is).
Result<boost::json::object> ParseObject(std::string_view text, const ParseLimits& limits = {});

// Typed field readers. An absent key or null leaves `*out` untouched and succeeds. A value of
// the wrong kind fails with "json: cannot unmarshal <what> into field \"<key>\" of type <T>",
// e.g. a float or negative number for an unsigned field, or an integer out of range.
Result<> GetString(const boost::json::object& o, std::string_view key, std::string* out);
Result<> GetInt64(const boost::json::object& o, std::string_view key, int64_t* out);
Result<> GetUint64(const boost::json::object& o, std::string_view key, uint64_t* out);
Result<> GetInt32(const boost::json::object& o, std::string_view key, int32_t* out);
Result<> GetUint32(const boost::json::object& o, std::string_view key, uint32_t* out);
Result<> GetBool(const boost::json::object& o, std::string_view key, bool* out);
// Any number (integers convert to the nearest double).
Result<> GetDouble(const boost::json::object& o, std::string_view key, double* out);
// An array of strings; [] clears `*out` and a null element reads as "".
Result<> GetStringList(const boost::json::object& o, std::string_view key,
                       std::vector<std::string>* out);
// An object of strings, added to `*out` (as Go fills a map it is given); a null value reads as "".
Result<> GetStringMap(const boost::json::object& o, std::string_view key,
                      std::map<std::string, std::string, std::less<>>* out);
// Base64 text, as Go writes []byte.
Result<> GetBytes(const boost::json::object& o, std::string_view key, std::vector<uint8_t>* out);
// RFC 3339 text, as Go writes time.Time.
Result<> GetTime(const boost::json::object& o, std::string_view key, TimeWithOffset* out);
// Integer nanoseconds, as Go writes time.Duration.
Result<> GetDuration(const boost::json::object& o, std::string_view key,
                     std::chrono::nanoseconds* out);
// Nested records and lists: `*out` points into `o` (valid while `o` lives).
Result<> GetObject(const boost::json::object& o, std::string_view key,
                   const boost::json::object** out);
Result<> GetArray(const boost::json::object& o, std::string_view key,
                  const boost::json::array** out);

// Decodes one value (an array element, say) by the rules of the Get functions; `field` names
// it in errors. null leaves `*out` untouched.
Result<> Decode(const boost::json::value& v, std::string_view field, std::string* out);
Result<> Decode(const boost::json::value& v, std::string_view field, int64_t* out);
Result<> Decode(const boost::json::value& v, std::string_view field, uint64_t* out);
Result<> Decode(const boost::json::value& v, std::string_view field, int32_t* out);
Result<> Decode(const boost::json::value& v, std::string_view field, uint32_t* out);
Result<> Decode(const boost::json::value& v, std::string_view field, bool* out);
Result<> Decode(const boost::json::value& v, std::string_view field, double* out);
Result<> Decode(const boost::json::value& v, std::string_view field, TimeWithOffset* out);
Result<> Decode(const boost::json::value& v, std::string_view field,
                const boost::json::object** out);

// Go's base64.StdEncoding, used for []byte fields. Decoding skips \r and \n as Go does.
std::string Base64Encode(std::span<const uint8_t> data);
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace zovuduv::util::json
