# Shared by the soak scripts (sourced, not run): the program and its page in the current folder,
# and one sample of the program's resident memory, open descriptors and threads.
# Needs: $build (the build folder), $port, $work (a scratch folder), the array children.

start_program_and_page() {
  "$build/taljscard" --headless --port "$port" --log "$work/Logfile.log" \
    --store "$work/test.json" "$@" \
    2>"$work/program.err" &
  program=$!
  children+=("$program")
  for _ in $(seq 1 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.2
  done
  mkdir -p downloads
  "$build/taljscard-page" --server "127.0.0.1:$port" --out downloads 2>"$work/page.err" &
  children+=("$!")
  sleep 1
}

# RSS (kB), descriptors and threads of the program, on one line.
program_figures() {
  printf '%10d %6d %8d' "$(awk '/^VmRSS/ {print $2}' "/proc/$program/status")" \
    "$(ls "/proc/$program/fd" | wc -l)" "$(awk '/^Threads/ {print $2}' "/proc/$program/status")"
}
