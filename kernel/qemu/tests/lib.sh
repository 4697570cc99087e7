# Helpers of the guest test scripts (busybox sh). Source with ". $TESTLIB".
# Each check prints "ok - <what>" or "not ok - <what>" plus details.

# check <what> <command...>: ok when the command succeeds
check() {
  what=$1; shift
  if "$@"; then echo "ok - $what"; else echo "not ok - $what"; fi
}

# expect_eq <what> <got> <want>
expect_eq() {
  if [ "$2" = "$3" ]; then
    echo "ok - $1"
  else
    echo "not ok - $1"
    echo "#   got:  [$2]"
    echo "#   want: [$3]"
  fi
}

# expect_has <what> <text> <fragment>
expect_has() {
  case "$2" in
    *"$3"*) echo "ok - $1" ;;
    *) echo "not ok - $1"; echo "#   [$2] lacks [$3]" ;;
  esac
}

# expect_fail <what> <command...>: ok when the command fails
expect_fail() {
  what=$1; shift
  if "$@" 2>/dev/null; then echo "not ok - $what"; else echo "ok - $what"; fi
}

# hex <text>: the bytes of a text as lower-case hex (printf escapes work)
hex() {
  printf "$1" | od -An -v -tx1 | tr -d ' \n'
}

# wr <file> <text>: one write(2) of the text, no newline
wr() {
  printf '%s' "$2" > "$1"
}

# load <module> [params]: insmod from the guest's module folder
load() {
  m=$1; shift
  insmod "$KMOD/$m.ko" "$@"
}

loaded() {
  grep -q "^$1 " /proc/modules
}

# le32 N: N as four little-endian bytes
le32() {
  _v=$(($1)); _i=0
  while [ $_i -lt 4 ]; do
    printf "\\$(printf %03o $((_v & 255)))"
    _v=$((_v >> 8)); _i=$((_i + 1))
  done
}

# size FILE: its length in bytes
size() {
  wc -c < "$1" | tr -d ' '
}

# klog_has TEXT: the kernel log holds TEXT (as a fixed string)
klog_has() {
  dmesg | grep -qF -- "$1"
}

# keel_ini FILE VAR LAN [LINE...]: a keelctl settings file for the guest:
# the programs in /usr/sbin, the modules in $KMOD, VAR as the work folder
# (made here), eth0 as WAN, LAN as written, then each LINE
keel_ini() {
  _ini=$1 _var=$2 _lan=$3; shift 3
  mkdir -p "$_var"
  {
    printf '[keel]\nbin = /usr/sbin\nklib = %s\nrun = /run\nvar = %s\nwan = eth0\nlan = %s\n' \
      "$KMOD" "$_var" "$_lan"
    for _l in "$@"; do echo "$_l"; done
  } > "$_ini"
}

# framework_built: the framework's modules (pktor, hostor) were built
framework_built() {
  for _m in pktor hostor; do [ -f "$KMOD/$_m.ko" ] || return 1; done
}
