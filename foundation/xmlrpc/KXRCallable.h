// KXRCallable: an object that a remote caller reaches through the dispatcher, by object
// handle or as the default target. Invoke runs on the dispatching thread, possibly on
// several threads at once; an implementation serialises its own state.
#pragma once

class KXRDispatcher;
class KXRMethodCall;
class KXRMethodResponse;

class KXRCallable {
 public:
  virtual ~KXRCallable() = default;

  // Runs the call's method: reads the arguments with the call's named-parameter getters,
  // adds results to the response ("return" for a single one), and throws xMethodNotFound
  // "Method %s not recognized." for a method name it does not know.
  virtual void Invoke(KXRDispatcher& dispatcher, KXRMethodCall& call, KXRMethodResponse& response) = 0;
};
