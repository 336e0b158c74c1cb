#pragma once
// Why a receive on a `Channel` or `OneShot` gave no value.

namespace velumi::sync {

enum class RecvError {
  empty,    // nothing there right now (try_recv)
  timeout,  // nothing arrived before the deadline (recv_for, recv_until)
  closed,   // nothing will ever arrive: the channel is closed and drained,
            // or the one-shot's sender went away without sending
  cancelled,  // the token passed to recv was cancelled first
};

}  // namespace velumi::sync
