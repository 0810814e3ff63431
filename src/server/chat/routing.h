#pragma once
// Where a chat request goes first: the one routing decision of both chat
// roads, the fast-routing rule it applies, and the lines that tell of it.
// Each road goes on its own way from the decision (a reply of one body, or a
// streamed reply with its fallbacks); the lines are written here, worded as
// each road words them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chat_types/chat_types.h"
#include "config/config.h"
#include "error/proxy_error.h"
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

// The two chat roads, which word the fast-routing lines apart.
enum class ChatRoad { Whole, Stream };

// The info line of a fast-routed request (FastRouted, or NothingFits with all
// `messages` of the client's request); the other destinations write none.
void log_fast_routing(const ChatDestination& destination, std::size_t messages, ChatRoad road);

// The whole road's warning when the fast-routed local call failed with
// `error` and the client's request goes on to its remote upstream.
void log_fast_route_failed(const ProxyError& error);

// ---- The fast-routing rule ----

// True when one entry of `list` equals the intent's name with A-Z mapped to
// a-z on both sides; nothing is trimmed or otherwise folded.
bool intent_in_list(const std::vector<std::string>& list, Intent intent);

// Whether the classification sends a request to the local model: the list of
// fast intents is not empty, names the intent, and the confidence is at least
// the threshold (a NaN confidence never is).
bool fast_routing_selects(const RoutingConfig& routing, const Classification& classification);

// Three quarters of the local context, rounded down; a context so large that
// three times it does not fit gives the largest budget instead of a wrapped one.
uint64_t fast_routing_budget(uint64_t max_context);

// The outcome of fast routing for a selected request.
struct FastRoute {
  // How many messages fit the budget (system messages are always kept).
  size_t trimmed_count = 0;
  // Set only when the messages that fit hold one other than a system message:
  // a copy of the client's request with those messages and `llm.model`. System
  // messages alone would reach the model without a question, so they count as
  // nothing left.
  std::optional<ChatCompletionRequest> local_request;
};

// Trims the request's messages to the budget of `llm.max_context` and builds
// the local request from them. The client's request is left as it is.
FastRoute fast_route(const LlmConfig& llm, const ChatCompletionRequest& request);

}  // namespace tollmark
