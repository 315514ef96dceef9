#!/usr/bin/python3
"""A stateful stand-in for the service's sign-in, token and lifecycle endpoints.

    service_peer.py SCRIPT.json

Built on http_peer.py's server (same script keys "bind", "port", "tls", "log").
Further keys:
    "authorize": "approve" | "deny"        what the user does on the page (default approve)
    "account_id", "agent_id"               ids put in token replies
    "expires_in"                           access token lifetime (default 3600)
    "access_token_file"                    issue the token read from this file as every access
                                           token (a tunnel peer started with the same file then
                                           knows the one token to accept); default: a fresh
                                           random token per grant
    "refresh_status"                       answer refreshes with this status instead (e.g. 503)
    "disconnect_status"                    answer disconnects with this status (default 200)
    "enrollment": {"create"|"reactivate"|"status"|"cancel"|"exchange": [REPLY, ...]}
                                           the Dralvex enrolment API, one REPLY per call in
                                           order (the last one repeats); REPLY is {"status",
                                           "headers", "body" (an object)}; in the body
                                           "{intent_id}", "{endpoint_id}", "{contract_id}" come
                                           from the request, "{poll_token}" is a token the peer
                                           issues and then wants as the Bearer of status,
                                           cancel and exchange
    "endpoint_id_file"                     write the endpoint_id of each enrolment call there
                                           (a tunnel peer then names this agent's endpoint)
Endpoints:
    GET  /authorize          checks the seven keys in order, keeps the challenge, 302 to
                             redirect_uri with code and state (or error=access_denied and state);
                             any other query is answered 400
    POST /oauth/token        authorization_code: single-use code, S256 of code_verifier, same
                             redirect_uri; refresh_token: the current token, rotated; a repeated
                             Idempotency-Key replays the first answer
    POST /v2/dralvex/enrollments, /v2/dralvex/enrollments/{intent_id}/{call}
                             the scripted enrolment replies; create and reactivate refuse a
                             Bearer, the others want one the peer issued; {intent_id} must be
                             the body's
    POST /v1/standard/lifecycle/{id}/disconnect, /v2/dralvex/lifecycle/{id}/disconnect
                             Bearer must be a refresh token it issued
    GET  /desktop/*          a small page
Log lines: {"event": "request", "method", "path", "headers", "body_sha256"} and
{"event": "verdict", "path", "status", "reason"}; the query and body are not logged, except the
"endpoint_id" and "intent_id" of an enrolment call's body, in {"event": "enrollment", "call",
"endpoint_id", "intent_id"}.
"""
import base64
import hashlib
import json
import os
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_peer  # noqa: E402

LOCK = threading.Lock()
STATE = {"codes": {}, "refresh": {}, "replays": {}, "poll": set(), "calls": {}}
ENROLLMENTS = "/v2/dralvex/enrollments"
KEYS = ["client_id", "endpoint_id", "machine_display_name", "redirect_uri", "state", "code_challenge",
        "code_challenge_method"]


def token():
    return base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode()


def s256(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()


def reply(status, body=b"", headers=None, reason="R"):
    head = "HTTP/1.1 %d %s\r\n" % (status, reason)
    fields = list(headers or [])
    fields.append(("Content-Length", str(len(body))))
    fields.append(("Connection", "close"))
    head += "".join("%s: %s\r\n" % f for f in fields) + "\r\n"
    return head.encode("latin-1") + body


def json_reply(status, obj):
    return reply(status, json.dumps(obj, separators=(",", ":")).encode(), [("Content-Type", "application/json")])


def authorize(script, query):
    pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)
    if [k for k, _ in pairs] != KEYS:
        return reply(400, b"bad keys"), "keys"
    q = dict(pairs)
    redirect = urllib.parse.urlsplit(q["redirect_uri"])
    if (q["client_id"] != "vpntolvek-desktop" or q["code_challenge_method"] != "S256"
            or redirect.scheme != "http" or redirect.hostname != "127.0.0.1" or redirect.path != "/callback"):
        return reply(400, b"bad values"), "values"
    if script.get("authorize", "approve") == "deny":
        query = urllib.parse.urlencode([("error", "access_denied"), ("state", q["state"])])
        return reply(302, b"", [("Location", q["redirect_uri"] + "?" + query)], "Found"), "denied"
    code = token()
    with LOCK:
        STATE["codes"][code] = {"challenge": q["code_challenge"], "redirect_uri": q["redirect_uri"],
                                "endpoint_id": q["endpoint_id"]}
    query = urllib.parse.urlencode([("code", code), ("state", q["state"])])
    return reply(302, b"", [("Location", q["redirect_uri"] + "?" + query)], "Found"), "approved"


def access_token(script):
    path = script.get("access_token_file")
    if not path:
        return "access-" + token()
    with open(path, encoding="utf-8") as f:
        return f.read().strip()


def grant(script, endpoint_id, lifetime):
    refresh = token()
    STATE["refresh"][refresh] = endpoint_id
    return {"access_token": access_token(script), "token_type": "Bearer", "expires_in": script.get("expires_in", 3600),
            "refresh_token": refresh, "refresh_token_expires_in": lifetime,
            "agent_id": script.get("agent_id", "33333333-3333-4333-8333-333333333333"),
            "account_id": script.get("account_id", "44444444-4444-4444-8444-444444444444"),
            "endpoint_id": endpoint_id}


def token_endpoint(script, headers, body):
    form = dict(urllib.parse.parse_qsl(body.decode(), keep_blank_values=True))
    key = next((v for n, v in headers if n.lower() == "idempotency-key"), None)
    with LOCK:
        if form.get("grant_type") == "authorization_code":
            entry = STATE["codes"].pop(form.get("code", ""), None)
            if (entry is None or key is not None or s256(form.get("code_verifier", "")) != entry["challenge"]
                    or form.get("redirect_uri") != entry["redirect_uri"]):
                return json_reply(400, {"error": "invalid_grant"}), "exchange_refused"
            return json_reply(200, grant(script, entry["endpoint_id"], 7776000)), "exchanged"
        if form.get("grant_type") == "refresh_token":
            if key is None:
                return json_reply(400, {"error": "invalid_request"}), "no_key"
            if key in STATE["replays"]:
                return STATE["replays"][key], "replayed"
            if script.get("refresh_status"):
                return json_reply(script["refresh_status"], {}), "refresh_status"
            endpoint = STATE["refresh"].pop(form.get("refresh_token", ""), None)
            if endpoint is None:
                return json_reply(400, {"error": "invalid_grant"}), "refresh_refused"
            answer = json_reply(200, grant(script, endpoint, 7776000))
            STATE["replays"][key] = answer
            return answer, "refreshed"
    return json_reply(400, {"error": "unsupported_grant_type"}), "grant_type"


def disconnect(script, headers):
    bearer = next((v for n, v in headers if n.lower() == "authorization"), "")
    with LOCK:
        known = bearer.startswith("Bearer ") and STATE["refresh"].pop(bearer[7:], None) is not None
    if not known:
        return json_reply(401, {"error": "invalid_token"}), "unknown_token"
    status = script.get("disconnect_status", 200)
    return json_reply(status, {"status": "disconnected"}), "disconnected"


def fill(value, request, issued):
    if isinstance(value, dict):
        return {k: fill(v, request, issued) for k, v in value.items()}
    if isinstance(value, list):
        return [fill(v, request, issued) for v in value]
    if value == "{contract_id}":
        return request.get("contract_id")
    if isinstance(value, str):
        if "{poll_token}" in value:
            if not issued:
                issued.append(token())
            value = value.replace("{poll_token}", issued[0])
        return value.replace("{intent_id}", str(request.get("intent_id"))).replace(
            "{endpoint_id}", str(request.get("endpoint_id")))
    return value


def enrollment(script, path, headers, body):
    rest = path[len(ENROLLMENTS):].strip("/").split("/")
    call = "create" if rest == [""] else (rest[1] if len(rest) == 2 else None)
    replies = script.get("enrollment", {}).get(call)
    if not replies:
        return reply(404), "not_found"
    try:
        request = json.loads(body)
    except ValueError:
        return json_reply(400, {"error": "invalid_request"}), "body"
    http_peer.log(script, event="enrollment", call=call, endpoint_id=request.get("endpoint_id"),
                  intent_id=request.get("intent_id"))
    if call != "create" and rest[0] != request.get("intent_id"):
        return json_reply(400, {"error": "invalid_request"}), "intent_id"
    if script.get("endpoint_id_file") and isinstance(request.get("endpoint_id"), str):
        path = script["endpoint_id_file"]
        with open(path + ".new", "w", encoding="utf-8") as f:
            f.write(request["endpoint_id"])
        os.replace(path + ".new", path)
    bearer = next((v for n, v in headers if n.lower() == "authorization"), None)
    with LOCK:
        if call in ("create", "reactivate"):
            if bearer is not None:
                return json_reply(400, {"error": "invalid_request"}), "unexpected_bearer"
        elif bearer is None or not bearer.startswith("Bearer ") or bearer[7:] not in STATE["poll"]:
            return json_reply(401, {"error": "invalid_token"}), "unknown_poll_token"
        n = STATE["calls"].get(call, 0)
        STATE["calls"][call] = n + 1
        chosen = replies[min(n, len(replies) - 1)]
        issued = []
        answer = fill(chosen.get("body", {}), request, issued)
        STATE["poll"].update(issued)
    headers = [tuple(h) for h in chosen.get("headers", [["Content-Type", "application/json"]])]
    data = json.dumps(answer, separators=(",", ":")).encode()
    return reply(chosen.get("status", 200), data, headers), call


class Handler(http_peer.Handler):
    def handle(self):
        script = self.server.script
        received = self.receive()
        if received is None:
            return
        conn, _, (method, target, headers, body) = received
        path, _, query = target.partition("?")
        http_peer.log(script, event="request", method=method, path=path, headers=headers,
                      body_sha256=hashlib.sha256(body).hexdigest())
        if method == "GET" and path == "/authorize":
            answer, reason = authorize(script, query)
        elif method == "POST" and path == "/oauth/token":
            answer, reason = token_endpoint(script, headers, body)
        elif method == "POST" and (path.startswith("/v1/standard/lifecycle/") or
                                   path.startswith("/v2/dralvex/lifecycle/")) and path.endswith("/disconnect"):
            answer, reason = disconnect(script, headers)
        elif method == "POST" and (path == ENROLLMENTS or path.startswith(ENROLLMENTS + "/")):
            answer, reason = enrollment(script, path, headers, body)
        elif method == "GET" and path.startswith("/desktop/"):
            answer, reason = reply(200, b"<!doctype html><p>" + path.encode() + b"</p>",
                                   [("Content-Type", "text/html")]), "page"
        else:
            answer, reason = reply(404), "not_found"
        http_peer.log(script, event="verdict", path=path, status=int(answer.split(b" ", 2)[1]), reason=reason)
        try:
            conn.sendall(answer)
        except OSError:
            pass


def main():
    http_peer.Handler = Handler
    http_peer.main()


if __name__ == "__main__":
    main()
