# Sourced by the scripts that serve a folder with nginx on 127.0.0.1.
#
#   nginx_start ROOT DIR [ACCESS_LOG [EXTRA [LISTEN]]]
#                                       writes DIR/nginx.conf, starts nginx on a free port,
#                                       waits until it accepts connections; sets nginx_pid
#                                       and nginx_port. ACCESS_LOG "off" or a path (default off);
#                                       "PATH bytes": one line per request, "<status> <request>
#                                       <bytes sent, headers included>". EXTRA: more of
#                                       the http block; LISTEN: what follows the port
#                                       (" ssl http2").
#   nginx_stop                          stops it (safe to call twice, or before a start)

nginx_pid=
nginx_port=

nginx_start() {
  local root=$1 dir=$2 access_log=${3:-off} extra=${4:-} listen=${5:-}
  local bin
  bin=$(command -v nginx || echo /usr/sbin/nginx)
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$dir/temp"
  {
    echo "daemon off;"
    echo "worker_processes 1;"
    [ "$(id -u)" = 0 ] && echo "user root;"  # the workers must read private temporary folders
    echo "pid $dir/nginx.pid;"
    echo "error_log $dir/error.log warn;"
    echo "events { worker_connections 256; }"
    echo "http {"
    echo "  log_format bytes '\$status \$request \$bytes_sent';"
    echo "  access_log $access_log;"
    echo "  client_body_temp_path $dir/temp/body;"
    for m in proxy fastcgi uwsgi scgi; do
      "$bin" -V 2>&1 | grep -q -- "--without-http_${m}_module" || echo "  ${m}_temp_path $dir/temp/$m;"
    done
    echo "  default_type application/octet-stream;"
    echo "  sendfile on;"
    echo "  tcp_nopush on;"
    echo "  keepalive_timeout 65;"
    echo "  keepalive_requests 1000000;"
    [ -n "$extra" ] && echo "  $extra"
    echo "  server { listen 127.0.0.1:$nginx_port$listen; root $root; }"
    echo "}"
  } > "$dir/nginx.conf"
  "$bin" -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" &
  nginx_pid=$!
  for _ in $(seq 1 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && return 0
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "nginx did not start on 127.0.0.1:$nginx_port" >&2
  cat "$dir/error.log" >&2 2>/dev/null || true
  return 1
}

nginx_stop() {
  if [ -n "$nginx_pid" ]; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
  fi
}
