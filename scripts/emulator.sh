# Sourced: switches qemu-user's emulation of 32-bit x86 programs on and off.
# These machines' kernel runs no 32-bit code; 32-bit Wine runs only through
# the emulator. While it is on, every 32-bit helper that wine64 starts runs
# emulated too (a new 64-bit prefix then installs a 32-bit side): switch it
# off again as soon as the 32-bit work is done.
binfmt=/proc/sys/fs/binfmt_misc
# A caller that runs both 32-bit runs side by side switches the emulator on
# before and off after them, and sets CLEANER_EMULATOR_HELD: then neither
# run touches it, so that none switches it off under the other.

emulator_on() {
  [ -z "${CLEANER_EMULATOR_HELD:-}" ] || return 0
  [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
  # Registered afresh each time: a registration keeps the emulator binary
  # that was installed when it was made, and would outlive an update.
  if [ -e "$binfmt/qemu-i386" ]; then echo -1 > "$binfmt/qemu-i386"; fi
  printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' \
    > "$binfmt/register"
}

emulator_off() {
  [ -z "${CLEANER_EMULATOR_HELD:-}" ] || return 0
  if [ -e "$binfmt/qemu-i386" ]; then echo 0 > "$binfmt/qemu-i386"; fi
}
