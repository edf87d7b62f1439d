# cmake -DIN=<file> -DOUT=<file> [-DMANUAL=1] -P to_crlf.cmake: copies a text
# file with CR LF line ends, as Notepad and every Windows tool expect them.
# With MANUAL, the text is a manual page rendered for Windows, and its
# header and footer lines (the page's name, "User Commands", its date) go:
# a Windows user reads it as a text of its own.
file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
if(MANUAL)
  # REGEX REPLACE would anchor ^ at each line it goes on from: the lines
  # are cut off by position instead.
  string(STRIP "${text}" text)
  string(FIND "${text}" "\n" first_end)
  string(FIND "${text}" "\n" last_start REVERSE)
  math(EXPR body_start "${first_end} + 1")
  math(EXPR body_length "${last_start} - ${body_start}")
  string(SUBSTRING "${text}" ${body_start} ${body_length} text)
  string(STRIP "${text}" text)
  string(APPEND text "\n")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
