#pragma once
// Where a chat request goes first: the one routing decision of both chat
// roads. Each road writes its own log lines from it and goes on its own way
// (a whole answer, or a stream with its fallbacks).

#include <optional>

#include "chat_types/chat_types.h"
#include "config/config.h"
#include "pipeline/intent.h"

namespace tollmark {

struct ChatDestination {
  enum class Kind {
    LocalByName,  // names `llm.model`: the request goes to the local model as it is
    FastRouted,   // fast-routed: `local_request` goes to the local model
    NothingFits,  // fast-routed, but no question fits the local budget: remote
    Remote,       // not fast-routed: remote
  };
  Kind kind = Kind::Remote;
  // The request's intent, found for every request, also one sent by name.
  Classification classification;
  // FastRouted only: the client's request with the trimmed messages and
  // `llm.model`. The client's own request stays as it was, for the remote
  // upstream should the local attempt fail.
  std::optional<ChatCompletionRequest> local_request;

  bool local() const { return kind == Kind::LocalByName || kind == Kind::FastRouted; }
};

// A request naming `llm.model` byte for byte goes there unchanged, without
// the fast-routing test; any other is fast-routed when the rule selects it and
// something besides its system messages fits the local budget.
ChatDestination choose_destination(const Config& config, const ChatCompletionRequest& request);

}  // namespace tollmark
