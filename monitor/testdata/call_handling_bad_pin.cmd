# A PIN with a letter: Apply refuses with the page's message, nothing is stored.
menu Configure
show "Call handling"
set 148 0987654321
set 2078 12a4
apply
