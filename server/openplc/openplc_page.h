// Reading the OpenPLC runtime's answer pages: the few hidden form fields the upload needs. Each
// finder looks for one attribute pair inside a tag, in either order:
//
//   value='VALUE' ... (id|name)='KEY'    or    (id|name)='KEY' ... value='VALUE'
//
// where "..." holds no ">", each quote may be ' or ", attribute names, KEY and a ".st" ending
// are compared without regard to ASCII letter case, and the first place in the page where such
// a pair starts wins. When the key comes first and several values follow it in the same tag,
// the last of them counts. Bytes are compared one by one; nothing is decoded.
//
// The finders take time in proportion to the page (a page of 1 MiB is read in a few
// milliseconds) and need no memory beyond their result. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace server {

// The stored file name: a value ending in ".st" beside id or name "prog_file".
std::optional<std::string> matchProgFile(std::string_view page);

// The upload time: a value of one or more digits beside id or name "epoch_time".
std::optional<std::string> matchEpochTime(std::string_view page);

// A form's anti-forgery token: the value (possibly empty) beside name "csrf_token".
std::optional<std::string> matchCsrfToken(std::string_view page);

// A page's anti-forgery token in its head: the content (possibly empty) beside name
// "csrf-token", as in <meta name="csrf-token" content="...">.
std::optional<std::string> matchCsrfMeta(std::string_view page);

// What one of the runtime's pages says about the runtime. While a compile runs, the runtime
// answers its dashboard and its program pages with the "Compiling program" page instead; once
// it has ended, the dashboard shows "Status:" (Running or Stopped) and "File:" (the file of the
// program compiled last), each label followed by tags and its text.
struct openplcPageState {
  bool compiling = false;  // the page is the "Compiling program" page
  std::string status;      // the word after "Status:", empty when the page has none
  std::string file;        // the text after "File:", empty when the page has none
};
openplcPageState readOpenPLCState(std::string_view page);

}  // namespace server
