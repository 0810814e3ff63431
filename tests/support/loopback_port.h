#pragma once
// Loopback ports for tests that must name a port before anything listens on it
// (a proxy's bind address, an upstream that is down).

namespace tollmark::test {

// A loopback port that nothing holds now, below the range the system hands out
// for outgoing connections and for binding to port 0. A port taken with a
// bind to port 0 and closed again is soon handed to another test running at
// the same time, or to an outgoing connection as its local port: the first
// makes a "closed" port answer, the second makes a later bind fail. Below that
// range only another pick of this function can take it, and each pick is
// random.
unsigned short unused_loopback_port();

}  // namespace tollmark::test
