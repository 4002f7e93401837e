# The call-handling page: line calls forwarded to a number, administrative
# mode with a PIN, then Apply and OK.
menu Configure
show "Call handling"
set 2079 on
set 148 0123456789
set 2181 on
set 2078 1234
apply
ok
