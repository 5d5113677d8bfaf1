// helper_call <socket> <selector> [<argument name>=<value> ...]: sends one message to the
// privileged helper through the client library and prints the reply as the helper sent
// it (its XML). For the helper's tests, which run it as other users. Exit status 0 with
// a reply, 1 without (the exception's text on standard error).
#include <cstdio>
#include <cstring>

#include "helper/client/LaunchWardenClient.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: helper_call <socket> <selector> [name=value ...]\n");
    return 2;
  }
  LaunchWardenRequest request;
  request.selector = argv[2];
  for (int i = 3; i < argc; i++) {
    const char* equals = std::strchr(argv[i], '=');
    if (!equals) return 2;
    const CStr name(std::string_view(argv[i], size_t(equals - argv[i])));
    for (const auto& [argument, field] : HelperArguments(request.selector))
      if (name.Equals(argument)) request.*field = equals + 1;
  }
  try {
    LaunchWardenClient client(argv[1]);
    const LaunchWardenResult result = client.Call(request);
    std::printf("%s", EncodeHelperResult(result).c_str());
    return 0;
  } catch (const KDException& e) {
    std::fprintf(stderr, "%s\n", e.errorDetails.c_str());
    return 1;
  }
}
