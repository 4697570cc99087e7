# Loads a module that warns: with panic_on_warn the guest must stop here,
# and the host must see the splat.
. $TESTLIB
load samplesplat
echo "ok - still running after the warning (the harness should not accept this)"
