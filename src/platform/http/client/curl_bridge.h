#pragma once
// Internal to the HTTP client: how a coroutine waits for a transfer of curl's
// (curl_transfer.h), whose every step runs on its driver's strand, and how
// the coroutine's cancellation reaches the transfer there.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "platform/http/client/http_client_errors.h"

namespace tollmark::http::detail {

namespace asio = boost::asio;

// A suspended caller waiting for one value. Holds work on the io_context so
// that it keeps running while the caller waits, and resumes the caller on the
// caller's own executor. The type-erased handler puts a cancellation slot of
// its own on the caller's; a wait that can be cancelled uses that one (slot()),
// and it is cleared on the caller's executor, where the caller's cancellations
// are emitted, before the caller resumes.
template <class T>
class Waiter {
 public:
  template <class Handler>
  Waiter(Handler&& handler, asio::io_context& io)
      : executor_(asio::get_associated_executor(handler, io.get_executor())),
        handler_(std::forward<Handler>(handler)),
        work_(io.get_executor()) {
    slot_ = asio::get_associated_cancellation_slot(handler_);
  }

  asio::cancellation_slot slot() const { return slot_; }

  void complete(T value) && {
    asio::post(executor_,
               [handler = std::move(handler_), slot = slot_, value = std::move(value)]() mutable {
                 if (slot.is_connected()) slot.clear();
                 std::move(handler)(std::move(value));
               });
  }

 private:
  asio::any_io_executor executor_;
  asio::cancellation_slot slot_;
  asio::any_completion_handler<void(T)> handler_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

// Runs `work` on the strand of the transfer's driver with a Waiter that
// resumes the calling coroutine with a T. A terminal cancellation of the caller's wait (asio's
// per-operation cancellation, through the coroutine's cancellation slot) ends
// the transfer on the strand, which completes the wait at once with an error.
// A caller whose cancellation came before (one that does not throw on it)
// gets the same.
// `Transfer` is CurlTransfer: its driver's strand and io_context, its
// cancel_wait(), its failure and its error_now().
//
// g++ 12 destroys the captures of a lambda written inside a co_await
// expression twice, so the lambdas here and in the callers are named locals.
template <class T, class Transfer, class Work>
asio::awaitable<T> on_strand(std::shared_ptr<Transfer> transfer, Work work) {
  auto state = co_await asio::this_coro::cancellation_state;
  const bool cancelled_already = state.cancelled() != asio::cancellation_type::none;
  auto initiation = [transfer, cancelled_already, work = std::move(work)](auto handler) mutable {
    // Once the work is posted, the caller may resume on another thread and
    // destroy this lambda with its frame: everything else is set up before,
    // and only locals are used after.
    auto strand = transfer->driver->strand;
    Waiter<T> waiter(std::move(handler), transfer->driver->io);
    if (cancelled_already) {
      // Nothing of the work is done, not even a piece of body at hand.
      auto refuse = [transfer, waiter = std::move(waiter)]() mutable {
        transfer->cancel_wait();
        std::move(waiter).complete(
            err(transfer->failure ? *transfer->failure : transfer->error_now(kCancelled)));
      };
      asio::post(strand, std::move(refuse));
      return;
    }
    if (auto slot = waiter.slot(); slot.is_connected()) {
      auto end = [transfer] { transfer->cancel_wait(); };
      slot.assign([strand, end](asio::cancellation_type type) {
        if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) {
          asio::post(strand, end);
        }
      });
    }
    auto run = [work = std::move(work), waiter = std::move(waiter)]() mutable {
      work(std::move(waiter));
    };
    // On the driver's own thread with its strand free (the usual case: a
    // worker's connections and its driver share the worker's thread), the work
    // runs here and now, not a turn of the event loop later; the caller still
    // resumes through a posted completion, never inside this call.
    asio::dispatch(strand, std::move(run));
  };
  auto operation =
      asio::async_initiate<decltype(asio::use_awaitable), void(T)>(initiation, asio::use_awaitable);
  co_return co_await std::move(operation);
}

}  // namespace tollmark::http::detail
