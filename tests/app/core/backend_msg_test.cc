/*
 * Checks how one line of backend output becomes a typed message, and how a note is written back as
 * JSON. Two tables drive the reading tests: accepted lines paired with the exact message they
 * give, and rejected lines. Each goes through both the strict parser, which reports failure, and
 * the lenient one, which turns a bad line into a Status holding its text. The writing tests fix
 * the byte layout of a note and feed it back through the strict parser.
 */
#include "app/core/backend_msg.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <optional>
#include <string>
#include <vector>

#include "app/core/backend_reader.h"
#include "tests/app/core/backend_msg_print.h"

namespace studio {
namespace {

template <typename T>
BackendMsg msg(T kind) {
  return BackendMsg{std::move(kind)};
}

// Partial and Text both build on LineFields, so one set of fields can serve for either. The
// assignment goes through the base reference and fills just that part of the new object; the
// template argument must be named by the caller, as it can't be deduced.
template <typename T>
BackendMsg line_msg(LineFields fields) {
  T kind;
  static_cast<LineFields&>(kind) = std::move(fields);
  return BackendMsg{std::move(kind)};
}

// One line that must parse, with the message it must equal; the name shows up in the failure
// trace.
struct AcceptCase {
  const char* name;
  std::string line;
  BackendMsg expected;
};

// The fields expected from the "partial with every field" line, so the two must be changed
// together. The word "x" has no times in the JSON and gets 0 and 0. The second note carries "type"
// instead of "kind" there, an unknown key, so its kind stays empty.
LineFields full_line_fields() {
  LineFields fields;
  fields.text = "[12:00:01] [시스템] 안녕하세요";
  fields.committed_text = "안녕";
  fields.volatile_text = "하세요";
  fields.committed_translation = "Hello";
  fields.volatile_translation = "";
  fields.speaker = "System";
  fields.words = std::vector<WordSpan>{{"안녕하세요", 1200, 1800}, {"x", 0, 0}};
  fields.prosody = ProsodyInfo{0.25f, 1.5f, 320};
  fields.marginalia = std::vector<MarginaliaItem>{{"$5", "약 7,000원", "currency"}, {"t", "n", ""}};
  return fields;
}

std::vector<AcceptCase> accept_cases() {
  LineFields plain_text;
  plain_text.text = "done";
  // A list that is present but empty differs from a missing one: these optionals hold empty
  // vectors, while a default LineFields holds none.
  LineFields empty_lists;
  empty_lists.words = std::vector<WordSpan>{};
  empty_lists.marginalia = std::vector<MarginaliaItem>{};
  // Left at its defaults, because null for speaker, words, prosody or marginalia reads like a
  // missing key. That leniency doesn't reach text, where null is rejected.
  LineFields nulls_are_absent;
  // Missing times read as 0, and an empty prosody object still gives a present ProsodyInfo with
  // its default values.
  LineFields word_defaults;
  word_defaults.words = std::vector<WordSpan>{{"w", 0, 0}};
  word_defaults.prosody = ProsodyInfo{};
  LineFields limits;
  // The largest value each field can hold must still be read exactly: 18446744073709551615 is
  // UINT64_MAX, and one more is among the rejected lines. A start of -0 counts as the integer 0,
  // although other negative numbers are refused for unsigned fields.
  limits.words = std::vector<WordSpan>{{"max", 0, UINT64_MAX}, {"neg-zero", 0, 0}};
  // The JSON text 3.4028235e38 is a rounded decimal form of FLT_MAX; it must convert to that very
  // float and not count as overflow.
  limits.prosody = ProsodyInfo{FLT_MAX, -FLT_MAX, UINT32_MAX};

  BackendMsg::ConfigApplied all_config;
  all_config.source = "both";
  all_config.lang = "auto";
  all_config.target_lang = "none";
  all_config.local_only = false;
  all_config.model_tier = "zor-u6";
  // Both ends of the signed 32-bit range; the rejected lines go one step beyond each, to
  // 2147483648 and -2147483649.
  all_config.target_pids = std::vector<int32_t>{INT32_MIN, 0, INT32_MAX};

  // Some rows fix rules that are easy to break. Key order is free, and unknown keys may even
  // repeat. The type "final" gives the same message as "text". The expected model items hold an id
  // and a label, so the installed flag is accepted but not kept. A missing total and a null total
  // both read as no total, while a clip without a format gets an empty string.
  return {
      {"status", R"({"type":"status","msg":"준비 완료"})", msg(BackendMsg::Status{"준비 완료"})},
      {"status with escapes", R"({"type":"status","msg":"a\"b\\c\nd\u00e9"})",
       msg(BackendMsg::Status{"a\"b\\c\nd\xC3\xA9"})},
      {"type after the fields", R"({"msg":"late","type":"status"})",
       msg(BackendMsg::Status{"late"})},
      {"white space around the object", " \t{\"type\":\"status\",\"msg\":\"x\"} \r\t ",
       msg(BackendMsg::Status{"x"})},
      {"unknown keys ignored even repeated",
       R"({"type":"status","x":1,"msg":"m","x":[true],"y":{"msg":1,"msg":2}})",
       msg(BackendMsg::Status{"m"})},
      {"partial with no other key", R"({"type":"partial"})", line_msg<BackendMsg::Partial>({})},
      {"partial with every field",
       R"({"type":"partial","text":"[12:00:01] [시스템] 안녕하세요","committed_text":"안녕",)"
       R"("volatile_text":"하세요","committed_translation":"Hello","volatile_translation":"",)"
       R"("speaker":"System","words":[{"w":"안녕하세요","start_ms":1200,"end_ms":1800},)"
       R"({"w":"x"}],"prosody":{"rms":0.25,"emphasis":1.5,"pause_ms":320},)"
       R"("marginalia":[{"term":"$5","note":"약 7,000원","kind":"currency"},)"
       R"({"term":"t","note":"n","type":"ignored"}]})",
       line_msg<BackendMsg::Partial>(full_line_fields())},
      {"text", R"({"type":"text","text":"done"})", line_msg<BackendMsg::Text>(plain_text)},
      {"final reads as text", R"({"type":"final","text":"done"})",
       line_msg<BackendMsg::Text>(plain_text)},
      {"present empty lists stay present", R"({"type":"text","words":[],"marginalia":[]})",
       line_msg<BackendMsg::Text>(empty_lists)},
      {"null optional line fields",
       R"({"type":"text","speaker":null,"words":null,"prosody":null,"marginalia":null})",
       line_msg<BackendMsg::Text>(nulls_are_absent)},
      {"word and prosody defaults", R"({"type":"text","words":[{"w":"w"}],"prosody":{}})",
       line_msg<BackendMsg::Text>(word_defaults)},
      {"unknown keys repeated inside records",
       R"({"type":"text","words":[{"w":"w","x":1,"x":2,"type":"a","type":"b"}],)"
       R"("prosody":{"loud":true,"loud":false}})",
       line_msg<BackendMsg::Text>(word_defaults)},
      {"integer and float limits",
       R"({"type":"text","words":[{"w":"max","end_ms":18446744073709551615},)"
       R"({"w":"neg-zero","start_ms":-0}],)"
       R"("prosody":{"rms":3.4028235e38,"emphasis":-3.4028235e38,"pause_ms":4294967295}})",
       line_msg<BackendMsg::Text>(limits)},
      {"error", R"({"type":"error","msg":"엔진 로드 실패"})",
       msg(BackendMsg::Error{"엔진 로드 실패"})},
      {"level with an integer rms", R"({"type":"level","rms":1})", msg(BackendMsg::Level{1.0f})},
      {"level with an exponent", R"({"type":"level","rms":2.5e-1})", msg(BackendMsg::Level{0.25f})},
      {"telemetry", R"({"type":"telemetry","rms":0.5,"mem_mb":1105.5})",
       msg(BackendMsg::Telemetry{0.5f, 1105.5f})},
      {"models with installed flags",
       R"({"type":"models","items":[{"id":"apple-ane","label":"Apple","installed":true},)"
       R"({"id":"korv-omega","label":"Omega","installed":false}],"current":"korv-omega"})",
       msg(BackendMsg::Models{{{"apple-ane", "Apple"}, {"korv-omega", "Omega"}}, "korv-omega"})},
      {"download without total", R"({"type":"download","got":10})",
       msg(BackendMsg::Download{10, std::nullopt})},
      {"download with total", R"({"type":"download","got":10,"total":20})",
       msg(BackendMsg::Download{10, 20})},
      {"download with null total", R"({"type":"download","got":0,"total":null})",
       msg(BackendMsg::Download{0, std::nullopt})},
      {"download done", R"({"type":"download_done","path":"/m/korv"})",
       msg(BackendMsg::DownloadDone{"/m/korv"})},
      {"reply with every field",
       R"({"type":"whisper_reply_result","text":"Sure","ms":812,"register":"formal"})",
       msg(BackendMsg::WhisperReplyResult{"Sure", 812u, "formal"})},
      {"reply with text only", R"({"type":"whisper_reply_result","text":""})",
       msg(BackendMsg::WhisperReplyResult{"", std::nullopt, std::nullopt})},
      {"clip without format", R"({"type":"clip_exported","path":"/d/zelo_clip.ass"})",
       msg(BackendMsg::ClipExported{"/d/zelo_clip.ass", ""})},
      {"clip with format", R"({"type":"clip_exported","path":"/d/c.srt","format":"srt"})",
       msg(BackendMsg::ClipExported{"/d/c.srt", "srt"})},
      {"screen terms without terms", R"({"type":"zadav_read_terms"})",
       msg(BackendMsg::DizidAvarTerms{{}, std::nullopt})},
      {"screen terms with app", R"({"type":"zadav_read_terms","terms":["GPU","커널"],"app":"X"})",
       msg(BackendMsg::DizidAvarTerms{{"GPU", "커널"}, "X"})},
      {"config applied with nothing", R"({"type":"config_applied"})",
       msg(BackendMsg::ConfigApplied{})},
      {"config applied with null local_only", R"({"type":"config_applied","local_only":null})",
       msg(BackendMsg::ConfigApplied{})},
      {"config applied with every field",
       R"({"type":"config_applied","source":"both","lang":"auto","target_lang":"none",)"
       R"("local_only":false,"model_tier":"zor-u6","target_pids":[-2147483648,0,2147483647]})",
       msg(all_config)},
  };
}

// Both entry points must agree on good lines: the lenient one has to return the parsed message,
// not the fallback Status.
TEST(BackendMsgRead, EveryKindReadsItsFields) {
  for (const AcceptCase& c : accept_cases()) {
    SCOPED_TRACE(c.name);
    base::Result<BackendMsg> parsed = parse_backend_msg(c.line);
    // Stops here on failure, since the value read two lines below exists only after a successful
    // parse.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected);
    EXPECT_EQ(backend_msg_from_line(c.line), c.expected);
  }
}

// Guards the table itself. It marks the variant index of each expected message and then looks for
// gaps, so a kind added to the variant without an accepted line fails here with its index.
TEST(BackendMsgRead, CoversEveryKind) {
  std::vector<bool> seen(std::variant_size_v<BackendMsg::Kind>, false);
  for (const AcceptCase& c : accept_cases()) seen[c.expected.kind.index()] = true;
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "kind " << i << " untested";
}

// One line that the strict parser must refuse; the raw bytes matter, since the fallback has to
// give them back.
struct RejectCase {
  const char* name;
  std::string line;
};

// The rows fall into groups: text that isn't exactly one object, a bad or repeated type, repeated
// known keys at any tested depth, missing required keys, nulls where none is allowed, and values
// of the wrong type or range. Integers must be written as integers, so 1200.0 and 1e3 fail
// although their values are whole. For floats the range of the target counts: 1e39 fits a double
// but not a float, and 1e400 fits neither. One bad word spoils the whole line.
const std::vector<RejectCase> kRejectCases = {
    {"plain words", "loading model weights..."},
    {"JSON that is not an object", R"(["status","x"])"},
    {"a string", R"("status")"},
    {"two objects on one line", R"({"type":"status","msg":"a"}{"type":"status","msg":"b"})"},
    {"two objects with a space", R"({"type":"status","msg":"a"} {"type":"level","rms":1})"},
    {"text after the object", R"({"type":"status","msg":"a"} trailing)"},
    {"byte-order mark", "\xEF\xBB\xBF{\"type\":\"status\",\"msg\":\"a\"}"},
    {"no type", R"({"msg":"a"})"},
    {"type not a string", R"({"type":1,"msg":"a"})"},
    {"unknown type", R"({"type":"finished","text":"a"})"},
    {"type in another case", R"({"type":"Status","msg":"a"})"},
    {"type repeated", R"({"type":"status","type":"status","msg":"a"})"},
    {"msg repeated", R"({"type":"status","msg":"a","msg":"b"})"},
    {"word repeated inside a word span", R"({"type":"text","words":[{"w":"a","w":"b"}]})"},
    {"note repeated inside a note", R"({"type":"text","marginalia":[{"term":"t","note":"a",)"
                                    R"("note":"b"}]})"},
    {"id repeated inside a model item", R"({"type":"models","items":[{"id":"a","id":"b",)"
                                        R"("label":"l"}],"current":"a"})"},
    {"status without msg", R"({"type":"status"})"},
    {"level without rms", R"({"type":"level"})"},
    {"telemetry without mem_mb", R"({"type":"telemetry","rms":0.1})"},
    {"models without current", R"({"type":"models","items":[]})"},
    {"models without items", R"({"type":"models","current":"a"})"},
    {"model item without label", R"({"type":"models","items":[{"id":"a"}],"current":"a"})"},
    {"download without got", R"({"type":"download","total":5})"},
    {"download done without path", R"({"type":"download_done"})"},
    {"reply without text", R"({"type":"whisper_reply_result","ms":5})"},
    {"clip without path", R"({"type":"clip_exported","format":"srt"})"},
    {"word without w", R"({"type":"text","words":[{"start_ms":1}]})"},
    {"note without note", R"({"type":"text","marginalia":[{"term":"t"}]})"},
    {"null msg", R"({"type":"status","msg":null})"},
    {"null rms", R"({"type":"level","rms":null})"},
    {"null text of a line", R"({"type":"text","text":null})"},
    {"null terms", R"({"type":"zadav_read_terms","terms":null})"},
    {"null clip format", R"({"type":"clip_exported","path":"p","format":null})"},
    {"null start_ms", R"({"type":"text","words":[{"w":"a","start_ms":null}]})"},
    {"null prosody rms", R"({"type":"text","prosody":{"rms":null}})"},
    {"null models items", R"({"type":"models","items":null,"current":"a"})"},
    {"fraction in start_ms", R"({"type":"text","words":[{"w":"a","start_ms":1.5}]})"},
    {"whole float in start_ms", R"({"type":"text","words":[{"w":"a","start_ms":1200.0}]})"},
    {"exponent in start_ms", R"({"type":"text","words":[{"w":"a","start_ms":1e3}]})"},
    {"float in got", R"({"type":"download","got":10.0})"},
    {"float in pause_ms", R"({"type":"text","prosody":{"pause_ms":2.5}})"},
    {"float in ms", R"({"type":"whisper_reply_result","text":"a","ms":1e2})"},
    {"float in target_pids", R"({"type":"config_applied","target_pids":[1.0]})"},
    {"negative got", R"({"type":"download","got":-1})"},
    {"negative ms", R"({"type":"whisper_reply_result","text":"a","ms":-1})"},
    {"u32 overflow", R"({"type":"text","prosody":{"pause_ms":4294967296}})"},
    {"u64 overflow", R"({"type":"download","got":18446744073709551616})"},
    {"i32 overflow", R"({"type":"config_applied","target_pids":[2147483648]})"},
    {"i32 underflow", R"({"type":"config_applied","target_pids":[-2147483649]})"},
    {"f32 overflow", R"({"type":"level","rms":1e39})"},
    {"f32 negative overflow", R"({"type":"telemetry","rms":0,"mem_mb":-3.5e38})"},
    {"double overflow", R"({"type":"level","rms":1e400})"},
    {"string rms", R"({"type":"level","rms":"0.5"})"},
    {"string local_only", R"({"type":"config_applied","local_only":"true"})"},
    {"number as text", R"({"type":"status","msg":5})"},
    {"object as text", R"({"type":"text","text":{"a":1}})"},
    {"words not a list", R"({"type":"text","words":{"w":"a"}})"},
    {"word not an object", R"({"type":"text","words":["a"]})"},
    {"one bad word among good ones",
     R"({"type":"text","words":[{"w":"a"},{"w":"b","end_ms":"x"},{"w":"c"}]})"},
    {"prosody not an object", R"({"type":"text","prosody":[0.1]})"},
    {"term not a string", R"({"type":"partial","marginalia":[{"term":1,"note":"n"}]})"},
    {"terms holding a number", R"({"type":"zadav_read_terms","terms":["a",2]})"},
    {"bool as integer", R"({"type":"download","got":true})"},
    {"truncated object", R"({"type":"status","msg":"a")"},
};

// A bad line isn't lost: the strict parser fails, and the lenient one wraps the line unchanged in
// a Status. For two joined objects that means the whole text, not the first object's msg.
TEST(BackendMsgRead, InvalidLinesBecomeTheirRawLineAsStatus) {
  for (const RejectCase& c : kRejectCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_backend_msg(c.line).has_value());
    // Kept in a named variable because get_if returns a pointer into it.
    const BackendMsg fallback = backend_msg_from_line(c.line);
    const auto* status = std::get_if<BackendMsg::Status>(&fallback.kind);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->msg, c.line);
  }
}

// The line would be valid JSON but for the byte FF. The result must be the whole line with that
// byte replaced by U+FFFD (EF BF BD), braces and keys included. Replacing first and parsing
// afterwards would give a Status holding just the replacement character, which this test refuses.
TEST(BackendMsgRead, NotUtf8BecomesStatusWithReplacedBytes) {
  const std::string line = "{\"type\":\"status\",\"msg\":\"\xFF\"}";
  const BackendMsg fallback = backend_msg_from_line(line);
  const auto* status = std::get_if<BackendMsg::Status>(&fallback.kind);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->msg, "{\"type\":\"status\",\"msg\":\"\xEF\xBF\xBD\"}");
}

TEST(MarginaliaWrite, CompactObjectInFixedOrder) {
  struct Case {
    MarginaliaItem item;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"$5", "약 7,000원", "currency"}, R"({"term":"$5","note":"약 7,000원","kind":"currency"})"},
      {{"", "", ""}, R"({"term":"","note":"","kind":""})"},
      {{"a\"b", "c\\d\ne\x01", "unit"}, R"({"term":"a\"b","note":"c\\d\ne\u0001","kind":"unit"})"},
  };
  for (const Case& c : cases) {
    // Starting from a filled string shows that the function appends and leaves earlier content
    // alone.
    std::string out = "prefix:";
    append_marginalia_json(c.item, &out);
    EXPECT_EQ(out, "prefix:" + c.expected);
  }
}

// Writer and reader must agree on key names and escaping, so the written note is placed inside a
// partial line and parsed again.
TEST(MarginaliaWrite, ReadsBackAsTheSameNote) {
  const MarginaliaItem item{"75°F", "약 24°C", "unit"};
  std::string note_json;
  append_marginalia_json(item, &note_json);
  base::Result<BackendMsg> parsed =
      parse_backend_msg(R"({"type":"partial","marginalia":[)" + note_json + "]}");
  ASSERT_TRUE(parsed.has_value());
  const auto& partial = std::get<BackendMsg::Partial>(parsed->kind);
  // An absent list would make the dereference below undefined, so this check has to stop the test.
  ASSERT_TRUE(partial.marginalia.has_value());
  EXPECT_EQ(*partial.marginalia, std::vector<MarginaliaItem>{item});
}

}  // namespace
}  // namespace studio
