# A reverse cache with a CDN's aggressive defaults in front of the release root: every 200 and
# 404 is kept for a day whatever the origin says, and a request that carries
# "Cache-Control: no-cache" (or "Pragma: no-cache") goes to the origin and replaces the kept
# copy, as every standard cache does. Varnish's builtin VCL does not honour the latter by
# itself; the two lines in vcl_recv are what a publisher's own set-up needs.
# The tests and bench/cache.sh put the port of their nginx in place of the backend's.
vcl 4.1;

backend origin {
    .host = "127.0.0.1";
    .port = "ORIGIN_PORT";
}

sub vcl_recv {
    if (req.http.Cache-Control ~ "no-cache" || req.http.Pragma ~ "no-cache") {
        set req.hash_always_miss = true;
    }
}

sub vcl_backend_response {
    if (beresp.status == 200 || beresp.status == 404) {
        set beresp.ttl = 1d;
        set beresp.grace = 0s;
        return (deliver);
    }
}
