# cmake -DIN=<file> -DOUT=<file> -P to_crlf.cmake: copies a text file with
# CR LF line ends, as Notepad and every Windows tool expect them.
file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
