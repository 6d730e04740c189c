// Reading event lines into BackendMsg.
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "app/core/backend_msg.h"
#include "app/core/json_record_reader.h"

namespace studio {
namespace {

// One code serves every failure built here, so only the message text tells one cause from another.
constexpr int kInvalidMessage = -1;

// Nested records: read with their own reader over the line's document, so repeated keys inside
// them are found too.
void read_fields(JsonRecordReader& reader, WordSpan* out) {
  // The word itself must be present, while the two times may be missing. A defaulted field still
  // refuses null, so "start_ms": null fails the line although "speaker": null passes.
  reader.required("w", &out->w, TextField{});
  reader.defaulted("start_ms", &out->start_ms, U64Field{});
  reader.defaulted("end_ms", &out->end_ms, U64Field{});
}

void read_fields(JsonRecordReader& reader, ProsodyInfo* out) {
  reader.defaulted("rms", &out->rms, F32Field{});
  reader.defaulted("emphasis", &out->emphasis, F32Field{});
  reader.defaulted("pause_ms", &out->pause_ms, U32Field{});
}

void read_fields(JsonRecordReader& reader, MarginaliaItem* out) {
  reader.required("term", &out->term, TextField{});
  reader.required("note", &out->note, TextField{});
  reader.defaulted("kind", &out->kind, TextField{});
}

void read_fields(JsonRecordReader& reader, ModelItem* out) {
  reader.required("id", &out->id, TextField{});
  reader.required("label", &out->label, TextField{});
}

// Gives a nested struct the same call shape as TextField and the other field types, so it can be
// handed to required, optional or ListField. T picks the read_fields overload, so a new nested
// record needs only its own overload.
template <typename T>
struct RecordField {
  // Borrowed: it points at the document that parse_backend_msg keeps alive for the whole read.
  const base::StrictJson* document;
  bool operator()(const Json& value, const std::string& pointer, T* out) const {
    JsonRecordReader reader(*document, value, pointer);
    read_fields(reader, out);
    // The nested reader is a separate object, so its failure reaches the outer reader only through
    // this return value.
    return reader.ok();
  }
};

// Serves both Partial and Text, which derive from LineFields. No field is required, so
// {"type":"partial"} alone is a valid message with an empty text.
void read_line_fields(JsonRecordReader& reader, LineFields* out) {
  reader.defaulted("text", &out->text, TextField{});
  reader.optional("committed_text", &out->committed_text, TextField{});
  reader.optional("volatile_text", &out->volatile_text, TextField{});
  reader.optional("committed_translation", &out->committed_translation, TextField{});
  reader.optional("volatile_translation", &out->volatile_translation, TextField{});
  reader.optional("speaker", &out->speaker, TextField{});
  const base::StrictJson* document = &reader.document();
  reader.optional("words", &out->words,
                  ListField<WordSpan, RecordField<WordSpan>>{RecordField<WordSpan>{document}});
  reader.optional("prosody", &out->prosody, RecordField<ProsodyInfo>{document});
  reader.optional("marginalia", &out->marginalia,
                  ListField<MarginaliaItem, RecordField<MarginaliaItem>>{
                      RecordField<MarginaliaItem>{document}});
}

// Declared without a general body on purpose of dispatch: naming a type in kVariantReaders that
// has no specialization does not build.
template <typename T>
BackendMsg::Kind read_variant(JsonRecordReader& reader);

template <>
BackendMsg::Kind read_variant<BackendMsg::Status>(JsonRecordReader& reader) {
  // Like its siblings, this returns the struct even if a field failed. The half-filled value is
  // harmless only because parse_backend_msg asks reader.ok() before using it.
  BackendMsg::Status status;
  reader.required("msg", &status.msg, TextField{});
  return status;
}

template <>
BackendMsg::Kind read_variant<BackendMsg::Partial>(JsonRecordReader& reader) {
  BackendMsg::Partial partial;
  read_line_fields(reader, &partial);
  return partial;
}

template <>
BackendMsg::Kind read_variant<BackendMsg::Text>(JsonRecordReader& reader) {
  BackendMsg::Text text;
  read_line_fields(reader, &text);
  return text;
}

template <>
BackendMsg::Kind read_variant<BackendMsg::Error>(JsonRecordReader& reader) {
  BackendMsg::Error error;
  reader.required("msg", &error.msg, TextField{});
  return error;
}

template <>
BackendMsg::Kind read_variant<BackendMsg::Level>(JsonRecordReader& reader) {
  BackendMsg::Level level;
  // Required here, unlike the "rms" inside a prosody record, because a level event carries nothing
  // else.
  reader.required("rms", &level.rms, F32Field{});
  return level;
}

template <>
BackendMsg::Kind read_variant<BackendMsg::Telemetry>(JsonRecordReader& reader) {
  BackendMsg::Telemetry telemetry;
  reader.required("rms", &telemetry.rms, F32Field{});
  reader.required("mem_mb", &telemetry.mem_mb, F32Field{});
  return telemetry;
}

template <>
BackendMsg::Kind read_variant<BackendMsg::Models>(JsonRecordReader& reader) {
  BackendMsg::Models models;
  // An empty offer must be sent as an empty list, since a missing "items" fails the line. So does
  // a single bad item: the list is not shortened to its good entries.
  reader.required(
      "items", &models.items,
      ListField<ModelItem, RecordField<ModelItem>>{RecordField<ModelItem>{&reader.document()}});
  reader.required("current", &models.current, TextField{});
  return models;
}

template <>
BackendMsg::Kind read_variant<BackendMsg::Download>(JsonRecordReader& reader) {
  BackendMsg::Download download;
  reader.required("got", &download.got, U64Field{});
  // Stays unset when the size is not given, which keeps an unknown total apart from a total of 0.
  reader.optional("total", &download.total, U64Field{});
  return download;
}

template <>
BackendMsg::Kind read_variant<BackendMsg::DownloadDone>(JsonRecordReader& reader) {
  BackendMsg::DownloadDone done;
  reader.required("path", &done.path, TextField{});
  return done;
}

template <>
BackendMsg::Kind read_variant<BackendMsg::WhisperReplyResult>(JsonRecordReader& reader) {
  BackendMsg::WhisperReplyResult result;
  reader.required("text", &result.text, TextField{});
  reader.optional("ms", &result.ms, U32Field{});
  // The member has a trailing underscore because register is a reserved word in C++; the JSON key
  // has none.
  reader.optional("register", &result.register_, TextField{});
  return result;
}

template <>
BackendMsg::Kind read_variant<BackendMsg::ClipExported>(JsonRecordReader& reader) {
  BackendMsg::ClipExported clip;
  reader.required("path", &clip.path, TextField{});
  reader.defaulted("format", &clip.format, TextField{});
  return clip;
}

template <>
BackendMsg::Kind read_variant<BackendMsg::DizidAvarTerms>(JsonRecordReader& reader) {
  BackendMsg::DizidAvarTerms terms;
  // Defaulted, not optional: a missing list and an empty one look the same in the result, unlike
  // "marginalia" in a line.
  reader.defaulted("terms", &terms.terms, ListField<std::string, TextField>{});
  reader.optional("app", &terms.app, TextField{});
  return terms;
}

template <>
BackendMsg::Kind read_variant<BackendMsg::ConfigApplied>(JsonRecordReader& reader) {
  // With all fields optional, a bare {"type":"config_applied"} is valid. A field left out stays
  // unset, so an absent "local_only" differs from false.
  BackendMsg::ConfigApplied applied;
  reader.optional("source", &applied.source, TextField{});
  reader.optional("lang", &applied.lang, TextField{});
  reader.optional("target_lang", &applied.target_lang, TextField{});
  reader.optional("local_only", &applied.local_only, BoolField{});
  reader.optional("model_tier", &applied.model_tier, TextField{});
  reader.optional("target_pids", &applied.target_pids, ListField<int32_t, I32Field>{});
  return applied;
}

struct VariantReader {
  std::string_view type;
  BackendMsg::Kind (*read)(JsonRecordReader&);
};

// Maps the "type" string to its reader by exact, case-sensitive match. "text" and "final" share
// one reader, so the finished message no longer tells which of them was sent. A new event needs a
// struct in BackendMsg::Kind, a read_variant specialization and a row here; without the row its
// lines fail as an unknown type.
constexpr VariantReader kVariantReaders[] = {
    {"status", read_variant<BackendMsg::Status>},
    {"partial", read_variant<BackendMsg::Partial>},
    {"text", read_variant<BackendMsg::Text>},
    {"final", read_variant<BackendMsg::Text>},
    {"error", read_variant<BackendMsg::Error>},
    {"level", read_variant<BackendMsg::Level>},
    {"telemetry", read_variant<BackendMsg::Telemetry>},
    {"models", read_variant<BackendMsg::Models>},
    {"download", read_variant<BackendMsg::Download>},
    {"download_done", read_variant<BackendMsg::DownloadDone>},
    {"whisper_reply_result", read_variant<BackendMsg::WhisperReplyResult>},
    {"clip_exported", read_variant<BackendMsg::ClipExported>},
    {"zadav_read_terms", read_variant<BackendMsg::DizidAvarTerms>},
    {"config_applied", read_variant<BackendMsg::ConfigApplied>},
};

std::unexpected<base::Error> invalid(std::string message) {
  return base::fail("backend_msg", kInvalidMessage, std::move(message));
}

}  // namespace

// Checks the envelope first (valid JSON, an object, one string "type"), then lets the matching
// table row read the fields.
base::Result<BackendMsg> parse_backend_msg(std::string_view line) {
  base::Result<base::StrictJson> parsed = base::parse_strict_json(line);
  // Only the parser's text is kept, so the error domain is "backend_msg" whichever step fails.
  if (!parsed) return invalid(parsed.error().message);
  // The root, the type name and the readers all refer into this document, so it must outlive them;
  // the message itself owns its strings.
  const base::StrictJson& document = *parsed;
  const Json& root = document.value;
  if (!root.is_object()) return invalid("the line is not a JSON object");
  // Asked before the lookup, because find yields just one entry and could not reveal a second
  // "type". The empty pointer stands for the root object.
  if (document.repeats("", "type")) return invalid("\"type\" is repeated");
  auto type = root.find("type");
  if (type == root.end()) return invalid("the line has no \"type\"");
  if (!type->is_string()) return invalid("\"type\" is not a string");
  // get_ref throws on a value of another type, so the is_string check has to come first.
  const std::string& name = type->get_ref<const std::string&>();
  for (const VariantReader& variant : kVariantReaders) {
    if (variant.type != name) continue;
    JsonRecordReader reader(document, root, "");
    BackendMsg msg{variant.read(reader)};
    // Must follow the read: field problems are collected in the reader and are not visible in the
    // returned struct.
    if (!reader.ok()) return invalid(reader.problem());
    return msg;
  }
  return invalid(fmt::format("unknown event type \"{}\"", name));
}

}  // namespace studio
