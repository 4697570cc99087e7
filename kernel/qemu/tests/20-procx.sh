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
expect_eq "unknown command gives EINVAL" "$(procwrite /proc/vtx/sample 'bogus')" "error EINVAL"
expect_eq "over-long command line gives EINVAL" \
  "$(procwrite /proc/vtx/sample "note $(head -c 5000 /dev/zero | tr '\0' a)")" "error EINVAL"
expect_eq "a taken command reports every byte" "$(procwrite /proc/vtx/sample 'note 12\n')" "ok 8"
# the descriptor's level decides what reaches the kernel log
wr /proc/vtx/sample "log 5"
wr /proc/vtx/sample "note quiet1"
expect_eq "level 6 message dropped at level 5" "$(dmesg | grep -c 'note quiet1')" "0"
wr /proc/vtx/sample "log 6"
wr /proc/vtx/sample "note loud1"
expect_eq "level 6 message printed at level 6" "$(dmesg | grep -c 'SAMPLE.*note loud1')" "1"
wr /proc/vtx/sample "log 7"
j=$(cat /proc/vtx_test/journal)
expect_eq "one journal entry per write" "$(echo "$j" | grep -c '^sample ')" "14"
expect_has "journal records the handler's result" "$j" "sample cmd log 1 -22"
# a disabled descriptor prints nothing, whatever the level
wr /proc/vtx/sample "enable 0"
wr /proc/vtx/sample "note muted1"
expect_eq "disabled descriptor prints nothing" "$(dmesg | grep -c 'note muted1')" "0"
wr /proc/vtx/sample "enable 1"
wr /proc/vtx/sample "note loud2"
expect_eq "enabled again, the message is printed" "$(dmesg | grep -c 'SAMPLE.*note loud2')" "1"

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

# a transfer in fixed-size chunks, as the signature loader writes
data=$(head -c 100 /dev/zero | tr '\0' z)
printf '%s' "$data" | bulkwrite /proc/vtx/sample_bulk 16
expect_eq "100 bytes in 16-byte writes: one begin, six data, one commit" \
  "$(cat /proc/vtx/sample_bulk)" "begins=2 datas=8 commits=2 aborts=0 size=100 data=$data"
wr /proc/vtx_test/journal clear
head -c 300 /dev/zero | bulkwrite /proc/vtx/sample_bulk 100 2>/dev/null
expect_eq "an overflowing transfer fails its write" "$?" "1"
expect_eq "the close still reaches the module, which refuses the commit" \
  "$(cat /proc/vtx_test/journal | tr '\n' '|')" \
  "sample_bulk begin 100 100|sample_bulk data 100 100|sample_bulk data 100 -12|sample_bulk commit -22|"
expect_has "the committed data stay as they were" "$(cat /proc/vtx/sample_bulk)" "size=100 data=$data"

# a write of any size: handed to the module in pieces of at most 64 KiB
wr /proc/vtx_test/journal clear
{ printf SINK; head -c 199996 /dev/zero; } | bulkwrite /proc/vtx/sample_bulk 200000
expect_eq "a 200000-byte single write is taken" "$?" "0"
expect_eq "it reaches the module as a begin and data of 64 KiB at most" \
  "$(cat /proc/vtx_test/journal | tr '\n' '|')" \
  "sample_bulk begin 65536 65536|sample_bulk data 65536 65536|sample_bulk data 65536 65536|sample_bulk data 3392 3392|sample_bulk commit 0|"
expect_has "and commits whole" "$(cat /proc/vtx/sample_bulk)" "size=200000 data=SINK"
wr /proc/vtx_test/journal clear
head -c 70000 /dev/zero | bulkwrite /proc/vtx/sample_bulk 70000 2>/dev/null
expect_eq "a large write the module refuses fails" "$?" "1"
expect_eq "with the refusal of its first piece" \
  "$(cat /proc/vtx_test/journal | tr '\n' '|')" "sample_bulk begin 65536 -12|sample_bulk commit -22|"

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
