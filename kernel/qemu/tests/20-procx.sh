# procx command and bulk files through a sample client module.
. $TESTLIB

load vtools && load keel && check "sample client loads" load sampleplug
check "command file made" test -f /proc/vtx/sample
check "bulk file made" test -f /proc/vtx/sample_bulk
wr /proc/vtx_test/journal clear

# command file: one write is one command line
check "note command taken" wr /proc/vtx/sample "note hello"
expect_has "handler got the rest of the line" "$(cat /proc/vtx/sample)" "note=hello "
check "echo's newline is dropped" sh -c 'echo "note  two words" > /proc/vtx/sample'
expect_has "blanks after the word are skipped" "$(cat /proc/vtx/sample)" "note=two words "
expect_fail "unknown command refused" wr /proc/vtx/sample "bogus 1"
expect_fail "empty command refused" wr /proc/vtx/sample "   "
check "log 7 taken" wr /proc/vtx/sample "log 7"
expect_has "log level set" "$(cat /proc/vtx/sample)" "level=7"
expect_has "log answer in the kernel log" "$(dmesg | tail -5)" "Log level set to 7"
expect_fail "log 8 refused" wr /proc/vtx/sample "log 8"
expect_fail "log without a level refused" wr /proc/vtx/sample "log"
expect_has "level unchanged after refusals" "$(cat /proc/vtx/sample)" "level=7"
j=$(cat /proc/vtx_test/journal)
expect_eq "one journal entry per write" "$(echo "$j" | grep -c '^sample ')" "7"
expect_has "journal records the handler's result" "$j" "sample cmd log 1 -22"

# bulk file: first write begins, later writes are data, close commits
wr /proc/vtx_test/journal clear
exec 3> /proc/vtx/sample_bulk
printf 'HEAD' >&3
printf 'body1' >&3
printf 'body2' >&3
exec 3>&-
expect_eq "begin, data, commit" "$(cat /proc/vtx/sample_bulk)" \
  "begins=1 datas=2 commits=1 aborts=0 size=14 data=HEADbody1body2"
expect_eq "journal of the transfer" "$(cat /proc/vtx_test/journal | tr '\n' '|')" \
  "sample_bulk begin 4 4|sample_bulk data 5 5|sample_bulk data 5 5|sample_bulk commit 0|"
exec 3> /proc/vtx/sample_bulk
expect_fail "a second writer is refused while one is open" sh -c 'printf x > /proc/vtx/sample_bulk'
exec 3>&-
expect_has "reading does not take the writer's place" "$(cat /proc/vtx/sample_bulk)" "commits=1"

# registration failures can be forced
rmmod sampleplug
wr /proc/vtx_test/fail "register 1"
expect_fail "load fails when registration is told to fail" load sampleplug
check "no file left behind" test ! -e /proc/vtx/sample
wr /proc/vtx_test/fail "register 0"
check "loads again afterwards" load sampleplug
check "sample unloads" rmmod sampleplug
check "files removed at unload" test ! -e /proc/vtx/sample_bulk
rmmod keel; rmmod vtools
