# Shared by scripts/test and scripts/demo: dependencies, build, and the private X server and sound
# server the program runs against. Source it; do not run it.

VANTRI_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VANTRI_BUILD=${VANTRI_BUILD:-$VANTRI_ROOT/build}
# Parallel jobs of the build and of the test run; the machine's cores unless set.
VANTRI_JOBS=${VANTRI_JOBS:-$(nproc)}

# Debian packages the build, the tests and the demo need.
VANTRI_PACKAGES=(
  cmake ninja-build g++ pkg-config clang-format
  qt6-base-dev qt6-multimedia-dev qt6-websockets-dev qt6-qpa-plugins
  nlohmann-json3-dev libspdlog-dev libfmt-dev libboost-stacktrace-dev
  libsecret-1-dev libsodium-dev libxi-dev libxtst-dev libx11-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-pulseaudio
  xvfb xauth x11-utils xdotool imagemagick
  pulseaudio pulseaudio-utils sox
  espeak-ng lame
  dbus gnome-keyring libsecret-tools
  fonts-dejavu-core fonts-noto-color-emoji
  libmpg123-dev openbox python3
  clang libclang-rt-14-dev
)
# The Windows cross compiler and Wine, for the Windows checks of the test suite. Installed like the
# rest; only where no package source offers one (an architecture without Wine, a trimmed mirror) is
# it left out, and the checks that need it report themselves skipped.
VANTRI_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine64 wine)

vantri_log() { printf '[vantri] %s\n' "$*" >&2; }

vantri_missing_packages() {
  local missing=() p
  for p in "${VANTRI_PACKAGES[@]}" "${VANTRI_WINDOWS_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ "${#missing[@]}" -eq 0 ] || printf '%s\n' "${missing[@]}"
}

# The packages given, less the Windows ones that no package source offers (each said in the log).
vantri_installable_packages() {
  local p
  for p in "$@"; do
    if [[ " ${VANTRI_WINDOWS_PACKAGES[*]} " == *" $p "* ]] &&
      ! apt-cache policy "$p" 2>/dev/null | grep -q 'Candidate: [^(]'; then
      vantri_log "$p is offered by no package source: the Windows checks will be skipped"
    else
      printf '%s\n' "$p"
    fi
  done
}

vantri_install_dependencies() {
  local missing
  mapfile -t missing < <(vantri_missing_packages)
  [ "${#missing[@]}" -eq 0 ] && return 0
  local apt=(apt-get)
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      apt=(sudo apt-get)
    else
      mapfile -t missing < <(vantri_installable_packages "${missing[@]}")
      [ "${#missing[@]}" -eq 0 ] && return 0
      vantri_log "missing packages; install them with:"
      printf 'sudo apt-get install -y --no-install-recommends %s\n' "${missing[*]}" >&2
      return 1
    fi
  fi
  DEBIAN_FRONTEND=noninteractive "${apt[@]}" update -q >/dev/null
  mapfile -t missing < <(vantri_installable_packages "${missing[@]}")
  [ "${#missing[@]}" -eq 0 ] && return 0
  vantri_log "installing: ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}

vantri_build() {
  local extra=("$@")
  cmake -S "$VANTRI_ROOT" -B "$VANTRI_BUILD" -G Ninja "${extra[@]}" >/dev/null
  cmake --build "$VANTRI_BUILD" -j "$VANTRI_JOBS"
}

# Started processes, stopped by vantri_stop_services.
VANTRI_PIDS=()
VANTRI_RUNTIME=""

vantri_start_xvfb() {
  # Xvfb takes a free display number itself, and writes it once it listens: suites started at the
  # same moment (several developers share the machine) never end up on one server.
  local number_file n="" i
  number_file=$(mktemp /tmp/vantri-display.XXXXXX)
  # -noreset: the server must not restart when its last client leaves, or a program that
  # connects during the reset fails.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$number_file" >/dev/null 2>&1 &
  VANTRI_PIDS+=($!)
  for i in $(seq 1 100); do
    n=$(head -n 1 "$number_file")
    [ -n "$n" ] && break
    sleep 0.1
  done
  rm -f "$number_file"
  [ -n "$n" ] || { vantri_log "Xvfb did not start"; return 1; }
  export DISPLAY=":$n"
  for i in $(seq 1 100); do
    xdpyinfo >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  vantri_log "Xvfb did not start"
  return 1
}

# A private PulseAudio with two output devices and a virtual microphone fed by a third sink.
vantri_start_pulseaudio() {
  VANTRI_RUNTIME=$(mktemp -d /tmp/vantri-runtime.XXXXXX)
  chmod 700 "$VANTRI_RUNTIME"
  export XDG_RUNTIME_DIR="$VANTRI_RUNTIME"
  export PULSE_RUNTIME_PATH="$VANTRI_RUNTIME/pulse"
  export PULSE_STATE_PATH="$VANTRI_RUNTIME/pulse-state"
  mkdir -p "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH"
  cat > "$VANTRI_RUNTIME/vantri.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=vantri_speakers sink_properties=device.description="Vantri\ Test\ Speakers"
load-module module-null-sink sink_name=vantri_headset sink_properties=device.description="Vantri\ Test\ Headset"
load-module module-null-sink sink_name=vantri_mic_feed sink_properties=device.description="Vantri\ Microphone\ Feed"
load-module module-remap-source source_name=vantri_mic master=vantri_mic_feed.monitor source_properties=device.description="Vantri\ Test\ Microphone"
set-default-sink vantri_speakers
set-default-source vantri_mic
PA
  pulseaudio -n -F "$VANTRI_RUNTIME/vantri.pa" --daemonize=no --exit-idle-time=-1 --disallow-exit \
    --use-pid-file=no --system=false --log-target=stderr --log-level=error \
    >"$VANTRI_RUNTIME/pulseaudio.log" 2>&1 &
  VANTRI_PIDS+=($!)
  export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
  local i
  for i in $(seq 1 100); do
    pactl info >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  vantri_log "PulseAudio did not start:"
  cat "$VANTRI_RUNTIME/pulseaudio.log" >&2
  return 1
}

vantri_stop_services() {
  local pid
  for pid in "${VANTRI_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${VANTRI_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  VANTRI_PIDS=()
  [ -n "$VANTRI_RUNTIME" ] && rm -rf "$VANTRI_RUNTIME"
  VANTRI_RUNTIME=""
}
