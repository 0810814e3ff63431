// The intent classifier must give what its plain form (tests/support/
// intent_oracle.h) gives on any bytes: the same intent, confidence and reason.
//
// Input: the cut steps of cut_input.h, then the text. The text is classified
// as a plain content, as text parts cut at those steps (empty parts
// included), and as the same parts with an image part before each and
// another kind of part at the end, which add nothing to the examined text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cut_input.h"
#include "intent_oracle.h"
#include "pipeline/intent.h"

namespace {

using tollmark::ChatMessage;
using tollmark::ContentPart;
using tollmark::MessageContent;

void compare(const char* form, MessageContent content) {
  const std::vector<ChatMessage> messages = {
      ChatMessage{tollmark::Role::User, std::move(content), {}, {}, {}, {}}};
  const tollmark::Classification got = tollmark::classify_intent(messages);
  const tollmark::Classification want = tollmark::oracle::classify_intent(messages);
  if (got.intent != want.intent || got.confidence != want.confidence || got.reason != want.reason) {
    std::fprintf(stderr, "intent of the %s: %s \"%s\", the plain form gives %s \"%s\"\n", form,
                 std::string(tollmark::intent_name(got.intent)).c_str(), got.reason.c_str(),
                 std::string(tollmark::intent_name(want.intent)).c_str(), want.reason.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const tollmark::fuzz::CutInput input = tollmark::fuzz::cut_input(data, size);

  compare("plain text", MessageContent::plain(std::string(input.whole)));

  std::vector<ContentPart> parts;
  std::vector<ContentPart> mixed;
  for (std::string_view chunk : input.chunks) {
    parts.push_back(ContentPart::text(std::string(chunk)));
    mixed.push_back(ContentPart::image(tollmark::ImageUrl{"data:image/png;base64,ls -la", {}}));
    mixed.push_back(ContentPart::text(std::string(chunk)));
  }
  mixed.push_back(ContentPart::other(tollmark::JsonObject{{"type", "input_audio"}}));
  compare("text parts", MessageContent::parts(std::move(parts)));
  compare("parts among images", MessageContent::parts(std::move(mixed)));
  return 0;
}
