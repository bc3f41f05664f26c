// Which applications --app=NAME names, and which play now.
#include "capture/policy/app_match.h"

#include <gtest/gtest.h>

namespace quillmere::policy {
namespace {

TEST(AppMatch, ANameIsTheApplicationsNameItsProgramOrItsProcess) {
  const AppStreamInfo zoom{
      .id = 7, .applicationName = "ZOOM VoiceEngine", .binary = "zoom", .processId = 4242};
  // Matching is on the whole string, never a part: "zoo" and "424" are only prefixes of a name and
  // of the pid, and the trailing space in "zoom " or the x in "4242x" is enough to fail.
  const struct {
    const char* wanted;
    bool names;
  } cases[] = {
      {"zoom", true},              // the program
      {"ZOOM", true},              // without regard to case
      {"zoom voiceengine", true},  // the application's name
      {"4242", true},              // the process
      {"424", false},
      {"zoo", false},
      {"zoom ", false},
      {"", false},
      {"0", false},
      {"-4242", false},
      {"4242x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    EXPECT_EQ(namesApplication(c.wanted, zoom), c.names);
  }
  // The "0" row above is compared with pid 4242; here the stream leaves its pid unset, and "0"
  // must not match that either.
  EXPECT_FALSE(namesApplication("0", AppStreamInfo{.applicationName = "x"}));  // pid unknown
  // With a list, one matching entry is enough: "slack" fits nothing here, "4242" does. An empty
  // list names no application.
  EXPECT_TRUE(namesApplication(std::vector<std::string>{"slack", "4242"}, zoom));
  EXPECT_FALSE(namesApplication(std::vector<std::string>{}, zoom));
}

TEST(AppMatch, EachApplicationPlayingIsListedOnce) {
  ServerSnapshot snapshot;
  // Streams 1 and 2 differ only in id, so they merge into one entry; 3 is not playing and 6 is not
  // a client's, which leaves Firefox and Zoom.
  snapshot.apps = {
      {.id = 1, .applicationName = "Firefox", .binary = "firefox", .processId = 10},
      {.id = 2, .applicationName = "Firefox", .binary = "firefox", .processId = 10},
      {.id = 3, .applicationName = "Music", .binary = "mpv", .processId = 20, .playing = false},
      {.id = 4, .applicationName = "Zoom", .binary = "zoom", .processId = 30},
      {.id = 5, .processId = 40},  // a module's stream: no application
      {.id = 6, .applicationName = "Loopback", .ofClient = false}};
  const auto playing = applicationsPlaying(snapshot);
  // Stops the test on a wrong size, since the lines below index both entries.
  ASSERT_EQ(playing.size(), 2u);
  EXPECT_EQ(playing[0].applicationName, "Firefox");
  EXPECT_EQ(playing[1].applicationName, "Zoom");
}

}  // namespace
}  // namespace quillmere::policy
