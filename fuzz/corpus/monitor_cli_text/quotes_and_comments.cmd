set "Pin number" 1234 # a comment
set 148 "0123 456"
answer "OK
show   Call#handling
