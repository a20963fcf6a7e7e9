// A corpus of messages that crosses the limits of the program's faster
// ways of making a message's bytes: the append group's message count and
// byte limit, the 8 KiB input buffer, payloads at every alignment, nesting,
// floats of every digit count, escapes. Made from fixed seeds.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::testing {

// Under the sanitizers the corpus leaves out its 2 MB message.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

struct CorpusEntry {
  std::string label;
  std::string text;       // one complete message object, as fed
  std::string canonical;  // when set: the data's compact text as every writer must print it
};

std::vector<CorpusEntry> message_corpus();

}  // namespace tarnwick::testing
