/*
 * Makes the single routing decision for a chat request. The intent is always classified first;
 * then an exact match on the local model's name, the fast-routing rule and the trimmed budget
 * settle the kind.
 */
#include "server/chat_destination.h"

#include <utility>

#include "server/chat_request.h"

namespace tollmark {

ChatDestination choose_destination(const Config& config, const ChatCompletionRequest& request) {
  ChatDestination destination;
  destination.classification = classify_intent(request.messages);
  // Exact byte equality, so a name that differs only in letter case falls through to the
  // fast-routing test.
  if (request.model == config.llm.model) {
    destination.kind = ChatDestination::Kind::LocalByName;
    return destination;
  }
  if (!fast_routing_selects(config.routing, destination.classification)) return destination;

  FastRoute route = fast_route(config.llm, request);
  if (!route.local_request) {
    destination.kind = ChatDestination::Kind::NothingFits;
    return destination;
  }
  destination.kind = ChatDestination::Kind::FastRouted;
  destination.local_request = std::move(route.local_request);
  return destination;
}

}  // namespace tollmark
