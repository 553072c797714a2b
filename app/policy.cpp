// The window's policies as plain functions (no GTK state), so the tables can be checked
// on their own.
#include "app/policy.h"

#include <gdk/gdk.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "app/app_texts.h"
#include "common/ascii.h"

bool UrlStaysInBrowser(const char *url) {
  if (!url) return false;
  const size_t hostLen = std::strlen(kServerOrigin);
  // The server's own origin, also with further digits after the port (the older rule
  // compared the prefix only); "http://127.0.0.2:9999@other.host/" names another host.
  if (std::strncmp(url, kServerOrigin, hostLen) == 0) {
    const char c = url[hostLen];
    if (c == '\0' || std::isdigit(static_cast<unsigned char>(c)) || c == '/' || c == '?' || c == '#')
      return true;
  }
  if (std::strncmp(url, "res:", 4) == 0) return true;
  const size_t len = std::strlen(url);
  return len >= 4 && std::strcmp(url + len - 4, "html") == 0;
}

bool ParseFullscreenFragment(const char *url, int *bit0) {
  if (!url || url[0] == '#' || url[0] == '\0') return false;
  const char *hash = std::strchr(url, '#');
  if (!hash) return false;
  static const char kKey[] = "#fullscreen=";
  if (std::strncmp(hash, kKey, sizeof kKey - 1) != 0) return false;
  const char *p = hash + sizeof kKey - 1;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;  // as %d skips white space
  if (*p == '+' || *p == '-') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  while (std::isdigit(static_cast<unsigned char>(p[1]))) ++p;
  // Two's complement keeps the parity of a negative number's magnitude.
  *bit0 = (*p - '0') & 1;
  return true;
}

bool KeyIsSwallowed(int focusKind, KeyMessage msg, bool returnKey) {
  if (focusKind == 2) return false;
  if (msg == KeyMessage::KeyDown && returnKey) return true;
  if (focusKind == 1) return false;
  return true;
}

bool IsReturnKey(unsigned keyval) {
  return keyval == GDK_KEY_Return || keyval == GDK_KEY_KP_Enter || keyval == GDK_KEY_ISO_Enter;
}

KeyMessage KeyMessageFor(bool press, unsigned keyval, unsigned modifiers) {
  // Alt without Ctrl (Ctrl+Alt is AltGr), the Alt keys themselves and F10 are system keys.
  const bool alt = (modifiers & GDK_MOD1_MASK) && !(modifiers & GDK_CONTROL_MASK);
  const bool sys = alt || keyval == GDK_KEY_Alt_L || keyval == GDK_KEY_Alt_R || keyval == GDK_KEY_F10;
  if (press) return sys ? KeyMessage::SysKeyDown : KeyMessage::KeyDown;
  return sys ? KeyMessage::SysKeyUp : KeyMessage::KeyUp;
}

int FocusKindAfter(int focusKind, FocusEvent ev, const char *tagName) {
  if (!tagName) return focusKind;
  static const char *const kTracked[] = {"input", "textarea", "select", "button"};
  bool tracked = false;
  for (const char *t : kTracked) tracked = tracked || AsciiCaseEqual(tagName, t);
  if (!tracked) return focusKind;
  if (ev == FocusEvent::Out) return 0;
  // Browsers report HTML tag names in upper case, but XHTML documents keep the lower
  // case; a textarea is a textarea either way.
  return AsciiCaseEqual(tagName, "TEXTAREA") ? 2 : 1;
}

CommandLineInfo ParseCommandLine(int argc, const char *const *argv) {
  struct Switch {
    const char *name;
    ShellCommand command;
    bool perUser;
  };
  static const Switch kShell[] = {
      {"Register", ShellCommand::Register, false},
      {"Regserver", ShellCommand::Register, false},
      {"RegisterPerUser", ShellCommand::Register, true},
      {"RegserverPerUser", ShellCommand::Register, true},
      {"Unregister", ShellCommand::Unregister, false},
      {"Unregserver", ShellCommand::Unregister, false},
      {"UnregisterPerUser", ShellCommand::Unregister, true},
      {"UnregserverPerUser", ShellCommand::Unregister, true},
  };
  CommandLineInfo info;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (!a || (a[0] != '/' && a[0] != '-')) continue;  // a file name: not used
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      info.showHelp = true;
      continue;
    }
    if (std::strcmp(a, "--version") == 0) {
      info.showVersion = true;
      continue;
    }
    const char *name = a + 1;
    if (AsciiCaseEqual(name, "Embedding")) {
      info.runEmbedded = true;
      continue;
    }
    if (AsciiCaseEqual(name, "Automation")) {
      info.runAutomated = true;
      continue;
    }
    bool known = false;
    for (const Switch &s : kShell) {
      if (AsciiCaseEqual(name, s.name)) {
        info.command = s.command;
        info.perUser = s.perUser;
        known = true;
        break;
      }
    }
    // Print and DDE commands (case-sensitive) mean the normal run; unknown switches
    // change nothing.
    if (std::strcmp(name, "p") == 0 || std::strcmp(name, "pt") == 0 || std::strcmp(name, "dde") == 0) {
      info.command = ShellCommand::Normal;
      info.perUser = false;
      known = true;
    }
    if (!known && !std::strchr(name, '/') && access(a, F_OK) != 0) info.unknownSwitches.push_back(a);
  }
  return info;
}
