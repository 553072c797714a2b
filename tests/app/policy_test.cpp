// The window's policy tables: addresses that stay in the window, the full-screen
// fragment, the key table with element focus, and the command line.
#include "app/policy.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace {

TEST(UrlPolicy, WhichAddressesStayInTheWindow) {
  const struct {
    const char *url;
    bool stays;
  } cases[] = {
      // The server's own origin, whatever follows, also further digits after the port.
      {"http://127.0.0.2:9999", true},
      {"http://127.0.0.2:9999/", true},
      {"http://127.0.0.2:9999/app/veskara.html", true},
      {"http://127.0.0.2:9999/getTile/A0/3/5/7", true},
      {"http://127.0.0.2:9999/chart.pdf", true},
      {"http://127.0.0.2:9999?x=1", true},
      {"http://127.0.0.2:9999#fullscreen=1", true},
      {"http://127.0.0.2:99990/x", true},
      // A user name, a longer host name or another address is not the origin.
      {"http://127.0.0.2:9999@other.host/", false},
      {"http://127.0.0.2:9999.other.host/x", false},
      {"http://127.0.0.20:9999/x", false},
      {"HTTP://127.0.0.2:9999/x", false},
      {"https://127.0.0.2:9999/x", false},
      // The program's own resource page.
      {"res:///usr/bin/marolin/104", true},
      {"RES:///usr/bin/marolin/104", false},
      // Any address ending in "html", exactly.
      {"https://example.org/page.html", true},
      {"http://127.0.0.2:9999@other.host/page.html", true},
      {"https://example.org/page.HTML", false},
      {"https://example.org/page.html#part", false},
      {"https://example.org/page.html?x", false},
      {"html", true},
      {"tml", false},
      // Everything else goes to the desktop.
      {"about:blank", false},
      {"mailto:someone@example.org", false},
      {"https://example.org/chart.pdf", false},
      {"", false},
  };
  for (const auto &c : cases) EXPECT_EQ(UrlStaysInBrowser(c.url), c.stays) << c.url;
  EXPECT_FALSE(UrlStaysInBrowser(nullptr));
}

TEST(UrlPolicy, FullscreenFragment) {
  const struct {
    const char *url;
    int bit;  // -1: no switch
  } cases[] = {
      {"http://127.0.0.2:9999/app/veskara.html#fullscreen=1", 1},
      {"a#fullscreen=3", 1},
      {"a#fullscreen=0", 0},
      {"a#fullscreen=2", 0},
      {"a#fullscreen=1&zoom=4", 1},
      {"a#fullscreen=12abc", 0},
      {"a#fullscreen= 1", 1},
      {"a#fullscreen=+1", 1},
      {"a#fullscreen=-1", 1},
      {"a#fullscreen=-2", 0},
      // Only the parity counts, so a number of any length is no overflow.
      {"a#fullscreen=99999999999999999999999", 1},
      {"a#fullscreen=10000000000000000000000", 0},
      {"a#fullscreen=x", -1},
      {"a#fullscreen=", -1},
      {"a#fullscreen=+-1", -1},
      {"a#Fullscreen=1", -1},
      {"a#fullscreen1", -1},
      {"#fullscreen=1", -1},         // nothing before the '#'
      {"a#zoom=2#fullscreen=1", -1},  // only the first '#' counts
      {"a", -1},
  };
  for (const auto &c : cases) {
    int bit = -1;
    const bool matched = ParseFullscreenFragment(c.url, &bit);
    EXPECT_EQ(matched ? bit : -1, c.bit) << c.url;
  }
}

TEST(KeyPolicy, TableByFocusKindMessageAndKey) {
  using M = KeyMessage;
  const struct {
    int focus;
    M msg;
    bool returnKey;
    bool swallowed;
  } cases[] = {
      // A textarea gets every key, Enter included.
      {2, M::KeyDown, true, false},
      {2, M::KeyDown, false, false},
      {2, M::KeyUp, true, false},
      {2, M::SysKeyDown, false, false},
      // An input, select or button: every key but the Enter key-down.
      {1, M::KeyDown, true, true},
      {1, M::KeyUp, true, false},
      {1, M::SysKeyDown, true, false},
      {1, M::KeyDown, false, false},
      {1, M::SysKeyUp, false, false},
      // Nothing input-like: no key at all.
      {0, M::KeyDown, true, true},
      {0, M::KeyDown, false, true},
      {0, M::KeyUp, false, true},
      {0, M::SysKeyDown, false, true},
      {0, M::SysKeyUp, false, true},
  };
  for (const auto &c : cases)
    EXPECT_EQ(KeyIsSwallowed(c.focus, c.msg, c.returnKey), c.swallowed)
        << c.focus << " " << static_cast<int>(c.msg) << " " << c.returnKey;
}

TEST(KeyPolicy, KeyEventsAsMessages) {
  using M = KeyMessage;
  const struct {
    bool press;
    unsigned keyval, state;
    M msg;
  } cases[] = {
      {true, GDK_KEY_a, 0, M::KeyDown},
      {false, GDK_KEY_a, 0, M::KeyUp},
      {true, GDK_KEY_Return, GDK_SHIFT_MASK, M::KeyDown},
      {true, GDK_KEY_Return, GDK_MOD1_MASK, M::SysKeyDown},
      {false, GDK_KEY_Return, GDK_MOD1_MASK, M::SysKeyUp},
      {true, GDK_KEY_e, GDK_MOD1_MASK | GDK_CONTROL_MASK, M::KeyDown},  // AltGr
      {true, GDK_KEY_F10, 0, M::SysKeyDown},
      {true, GDK_KEY_Alt_L, 0, M::SysKeyDown},
      {true, GDK_KEY_F5, 0, M::KeyDown},
  };
  for (const auto &c : cases) EXPECT_EQ(KeyMessageFor(c.press, c.keyval, c.state), c.msg) << c.keyval;
  for (unsigned k : {GDK_KEY_Return, GDK_KEY_KP_Enter, GDK_KEY_ISO_Enter}) EXPECT_TRUE(IsReturnKey(k));
  for (unsigned k : {GDK_KEY_a, GDK_KEY_Tab, GDK_KEY_space, GDK_KEY_Escape}) EXPECT_FALSE(IsReturnKey(k));
}

TEST(KeyPolicy, FocusEventsOfThePage) {
  using E = FocusEvent;
  const struct {
    int before;
    E ev;
    const char *tag;
    int after;
  } cases[] = {
      {0, E::In, "INPUT", 1},        {0, E::In, "SELECT", 1},       {0, E::In, "BUTTON", 1},
      {0, E::In, "TEXTAREA", 2},     {1, E::In, "TEXTAREA", 2},     {2, E::In, "INPUT", 1},
      {0, E::In, "textarea", 2},     {0, E::In, "input", 1},        {2, E::Out, "TEXTAREA", 0},
      {1, E::Out, "select", 0},      {1, E::Out, "BUTTON", 0},
      // Other elements are not in the table and change nothing.
      {0, E::In, "DIV", 0},          {1, E::In, "A", 1},            {2, E::Out, "DIV", 2},
      {2, E::In, "TEXTAREAX", 2},    {1, E::Out, nullptr, 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(FocusKindAfter(c.before, c.ev, c.tag), c.after) << (c.tag ? c.tag : "null");
}

TEST(CommandLine, Switches) {
  using S = ShellCommand;
  const struct {
    std::vector<const char *> args;
    S command;
    bool embedded, automated;
  } cases[] = {
      {{}, S::Normal, false, false},
      {{"/Register"}, S::Register, false, false},
      {{"-REGSERVER"}, S::Register, false, false},
      {{"/registerperuser"}, S::Register, false, false},
      {{"-RegserverPerUser"}, S::Register, false, false},
      {{"/Unregister"}, S::Unregister, false, false},
      {{"-unregserver"}, S::Unregister, false, false},
      {{"/UnregisterPerUser"}, S::Unregister, false, false},
      {{"-UNREGSERVERPERUSER"}, S::Unregister, false, false},
      {{"/Embedding"}, S::Normal, true, false},
      {{"-automation"}, S::Normal, false, true},
      // File names, print and DDE commands and unknown switches are the normal run.
      {{"chart.txt"}, S::Normal, false, false},
      {{"/home/skipper/chart.txt"}, S::Normal, false, false},
      {{"/p", "chart.txt"}, S::Normal, false, false},
      {{"/pt", "chart.txt", "printer", "driver", "port"}, S::Normal, false, false},
      {{"-dde"}, S::Normal, false, false},
      {{"Register"}, S::Normal, false, false},
      {{"--Register"}, S::Normal, false, false},
      {{"/"}, S::Normal, false, false},
      // The last shell command counts; embedding is a flag of its own.
      {{"/Register", "/Unregister"}, S::Unregister, false, false},
      {{"/Register", "/p"}, S::Normal, false, false},
      {{"/Register", "/P"}, S::Register, false, false},
      {{"/Unregister", "chart.txt"}, S::Unregister, false, false},
      {{"/Register", "/Embedding"}, S::Register, true, false},
  };
  for (const auto &c : cases) {
    std::vector<const char *> argv{"marolin"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const CommandLineInfo info = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    std::string line;
    for (const char *a : c.args) line += std::string(a) + " ";
    EXPECT_EQ(info.command, c.command) << line;
    EXPECT_EQ(info.runEmbedded, c.embedded) << line;
    EXPECT_EQ(info.runAutomated, c.automated) << line;
  }
}

TEST(CommandLine, UnknownSwitchesAreListedButPathsAreNot) {
  const struct {
    std::vector<const char *> args;
    std::vector<std::string> unknown;
  } cases[] = {
      {{"--VERSION", "-H", "--Help"}, {"--VERSION", "-H", "--Help"}},  // only as written
      {{"/P", "-DDE", "--Register", "/x"}, {"/P", "-DDE", "--Register", "/x"}},
      {{"chart.txt", "/p", "-EMBEDDING", "--help", "--version", "/Unregserver"}, {}},
      // Paths: a further slash, or a file or folder of that name.
      {{"/home/skipper/chart.txt", "/", "/tmp", "-x/y"}, {}},
  };
  for (const auto &c : cases) {
    std::vector<const char *> argv{"marolin"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(ParseCommandLine(static_cast<int>(argv.size()), argv.data()).unknownSwitches, c.unknown) << c.args[0];
  }
}

TEST(CommandLine, AnyCaseIsAsciiWhateverTheLocale) {
  // Under a Turkish locale the C library does not take "I" for the capital of "i".
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  if (!std::setlocale(LC_CTYPE, "tr_TR.UTF-8")) GTEST_SKIP() << "no tr_TR.UTF-8 locale (the suite compiles one)";
  const char *embedding[] = {"marolin", "/EMBEDDING"};
  const char *perUser[] = {"marolin", "-registerperuser"};
  const bool embedded = ParseCommandLine(2, embedding).runEmbedded;
  const ShellCommand command = ParseCommandLine(2, perUser).command;
  const int kind = FocusKindAfter(0, FocusEvent::In, "input");
  std::setlocale(LC_CTYPE, before.c_str());
  EXPECT_TRUE(embedded);
  EXPECT_EQ(command, ShellCommand::Register);
  EXPECT_EQ(kind, 1);
}

}  // namespace
