# shellcheck shell=bash
# Sourced by the test and the benchmark of images named by URL
# (tests/image_https_test.sh, bench/https.sh): certificates from a CA of
# the run's own (openssl), and nginx serving a directory over HTTPS on
# 127.0.0.1.
#   make_ca DIR NAME       DIR/NAME.pem and DIR/NAME.key: a CA
#   make_server_certificate DIR NAME CA ALT-NAMES
#                          DIR/NAME.pem and DIR/NAME.key, for ALT-NAMES (its
#                          subjectAltName, "IP:127.0.0.1,DNS:..."), signed by
#                          the CA DIR/CA.pem
#   free_port              a port of 127.0.0.1 that the kernel found free
#   write_nginx_config DIR ROOT LOG-FORMAT SERVER...
#                          DIR/nginx.conf: nginx in the foreground, its files
#                          under DIR/nginx, serving ROOT; its access log
#                          DIR/nginx/access.log, each line in LOG-FORMAT (of
#                          nginx's variables, such as '$status'); each SERVER
#                          is "PORT CERTIFICATE PROTOCOLS [http2]", PROTOCOLS
#                          as ssl_protocols takes them or "default"

make_ca() {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1/$2.key" \
        -out "$1/$2.pem" -days 2 -subj "/CN=Kestrane test $2" 2> /dev/null
}

make_server_certificate() {
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1/$2.key" \
        -out "$1/$2.csr" -subj "/CN=$2" 2> /dev/null &&
        printf 'subjectAltName=%s\n' "$4" > "$1/$2.san" &&
        openssl x509 -req -in "$1/$2.csr" -CA "$1/$3.pem" -CAkey "$1/$3.key" -CAcreateserial \
            -out "$1/$2.pem" -days 2 -extfile "$1/$2.san" 2> /dev/null
}

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

write_nginx_config() {
    local dir=$1 root=$2 format=$3 server port certificate protocols http2 temp
    shift 3
    mkdir -p "$dir/nginx"
    {
        printf 'daemon off;\nworker_processes 1;\npid %s/nginx/pid;\nerror_log %s/nginx/error.log;\n' "$dir" "$dir"
        printf 'events {}\nhttp {\n'
        printf "    log_format ranges '%s';\n    access_log %s/nginx/access.log ranges;\n" "$format" "$dir"
        for temp in client_body proxy fastcgi uwsgi scgi; do
            printf '    %s_temp_path %s/nginx/%s;\n' "$temp" "$dir" "$temp"
        done
        for server in "$@"; do
            read -r port certificate protocols http2 <<< "$server"
            printf '    server {\n        listen 127.0.0.1:%s ssl%s;\n' "$port" "${http2:+ $http2}"
            printf '        ssl_certificate %s/%s.pem;\n        ssl_certificate_key %s/%s.key;\n' \
                "$dir" "$certificate" "$dir" "$certificate"
            [ "$protocols" = default ] || printf '        ssl_protocols %s;\n' "$protocols"
            printf '        root %s;\n    }\n' "$root"
        done
        printf '}\n'
    } > "$dir/nginx.conf"
}
