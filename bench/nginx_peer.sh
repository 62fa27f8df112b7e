# Sourced by the benchmarks that measure a server of ours against nginx on loopback.
#
# nginx_loopback_conf WORK PORT WORKERS ROOT [MAIN_LINES] [HTTP_LINES] [SERVER_LINES]
# prints the configuration both sides are compared under: WORKERS worker processes in the
# foreground, files served from ROOT on 127.0.0.1:PORT with sendfile and long-lived keep-alive
# connections, no access log, every temporary path under WORK/nginx. The optional lines go at the
# top (modules), first inside http, and inside the server block.
nginx_loopback_conf() {
  local work=$1 port=$2 workers=$3 root=$4 main=${5:-} http=${6:-} server=${7:-}
  cat <<CONF
$main
worker_processes $workers;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  $http
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  keepalive_timeout 75s;
$(nginx_temp_paths "$work")
  server {
    listen 127.0.0.1:$port;
    root $root;
    $server
  }
}
CONF
}

# nginx_temp_paths WORK: the http block's temporary paths, all under WORK/nginx, so nginx writes
# nothing outside the benchmark's folder.
nginx_temp_paths() {
  local work=$1
  cat <<CONF
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
CONF
}
