# Shared by the benchmark scripts (sourced, not run): the CPU split, the work
# directory with the processes to stop on exit, free loopback ports, medians
# and nginx configurations.

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# The servers measured get the first half of the CPUs, the load the rest.
cpus=$(nproc)
server_threads=$(( cpus / 2 ))
(( server_threads >= 1 )) || server_threads=1
server_cpus="0-$(( server_threads - 1 ))"
if (( cpus > server_threads )); then
  client_cpus="$server_threads-$(( cpus - 1 ))"
  client_threads=$(( cpus - server_threads ))
else
  client_cpus=$server_cpus
  client_threads=1
fi

# bench_workdir NAME: a fresh directory in $work, removed on exit together
# with every process whose id is added to pids.
bench_workdir() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# A port for a listener: below the ephemeral range, where no outgoing
# connection can hold it, and with no socket on it in any state (a TIME-WAIT
# left by an earlier run makes the bind fail too).
read -r ephemeral_low _ </proc/sys/net/ipv4/ip_local_port_range
free_port() {
  local port low=10000 high=$(( ephemeral_low - 1 ))
  (( high - low >= 1000 )) || low=1024
  while true; do
    port=$(( low + RANDOM % (high - low + 1) ))
    if [[ -z "$(ss -Htan "( sport = :$port )")" ]]; then echo "$port"; return; fi
  done
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# nginx_conf NAME WORKERS HTTP_BLOCKS: writes $work/NAME/nginx.conf for a
# foreground nginx with its own prefix, its http section holding HTTP_BLOCKS.
nginx_conf() {
  mkdir -p "$work/$1/logs" "$work/$1/tmp"
  cat >"$work/$1/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes $2;
pid $work/$1/nginx.pid;
error_log $work/$1/logs/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  client_body_temp_path $work/$1/tmp/body;
  proxy_temp_path $work/$1/tmp/proxy;
  fastcgi_temp_path $work/$1/tmp/fastcgi;
  uwsgi_temp_path $work/$1/tmp/uwsgi;
  scgi_temp_path $work/$1/tmp/scgi;
  $3
}
CONF
}

# nginx_start NAME CPUS: runs the nginx of nginx_conf NAME pinned to CPUS.
nginx_start() {
  taskset -c "$2" nginx -p "$work/$1" -c "$work/$1/nginx.conf" >"$work/$1.out" 2>&1 &
  pids+=("$!")
}
