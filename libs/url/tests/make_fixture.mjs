// Writes url_fixture.json: what Node's built-in URL makes of each input.
// Run with Node 20 from this folder: node make_fixture.mjs > url_fixture.json
// The parse cases keep to the special schemes (http, https, ws, wss) and to
// failures; an input that Node parses into any other scheme is an error
// there. Other schemes have their own list: for them only whether Node's
// hostname is empty is kept. Every code point used is in Unicode 15.

const special = new Set(["http:", "https:", "ws:", "wss:"]);

// [input] or [input, base]
const parses = [
  // schemes, case, default ports
  ["http://example.com"],
  ["HTTP://EXAMPLE.COM/"],
  ["HtTpS://Example.Com:443/a"],
  ["https://example.com:443/"],
  ["https://example.com:0443/"],
  ["http://example.com:80/"],
  ["http://example.com:8080/"],
  ["http://example.com:/"],
  ["http://example.com:0/"],
  ["http://example.com:65535/"],
  ["http://example.com:65536/"],
  ["http://example.com:99999999999999999999/"],
  ["http://example.com:8a/"],
  ["http://example.com:-1/"],
  ["http://example.com: 80/"],
  ["ws://example.com:80/socket"],
  ["ws://example.com:443/socket"],
  ["wss://example.com:443/tunnel"],
  ["wss://example.com:80/tunnel"],
  ["WSS://Tunnel.Example.Com/tunnel?x=1"],
  ["https://example.com:00000000000000443/"],
  // trimming, tabs and newlines
  ["  http://example.com/  "],
  ["\u0000\u001fhttp://example.com/\u0001 "],
  ["ht\ttp://exa\nmple.com/pa\rth"],
  ["http://example.com/\ta\tb"],
  ["https://ex\tample.com:4\n43/"],
  ["http://example.com/ a b /"],
  // backslashes
  ["http:\\\\example.com\\a\\b"],
  ["https:/\\example.com/x"],
  ["http://example.com\\path?q\\r#f\\g"],
  ["http:example.com/a"],
  ["http:/example.com/a"],
  ["http:///example.com/a"],
  ["https:////example.com///a//"],
  // userinfo
  ["http://user@example.com/"],
  ["http://user:pass@example.com/"],
  ["http://user:@example.com/"],
  ["http://:pass@example.com/"],
  ["http://@example.com/"],
  ["http://:@example.com/"],
  ["http://a@b@example.com/"],
  ["http://a:b:c@example.com/"],
  ["http://us er:pa ss@example.com/"],
  ["http://u%40:p%3A@example.com/"],
  ["http://ü:ö@example.com/"],
  ["http://a;b=c[d]^e|f@example.com/"],
  ["http://user@/"],
  ["http://user:pass@"],
  ["http://user@:80/"],
  ["https://user:pass@example.com:8443/a?b#c"],
  // hosts: domains
  ["http://EXAMPLE.com./"],
  ["http://a..b/"],
  ["http://./"],
  ["http://../"],
  ["http://-a-.b-/"],
  ["http://a_b.example/"],
  ["http://%41%42.com/"],
  ["http://ex%2Fample.com/"],
  ["http://ex%25ample.com/"],
  ["http://ex%ample.com/"],
  ["http://ex%2ample.com/"],
  ["http://exa mple.com/"],
  ["https://exa mple.com"],
  ["http://ex<ample.com/"],
  ["http://ex>ample.com/"],
  ["http://ex^ample.com/"],
  ["http://ex|ample.com/"],
  ["http://ex\u007fample.com/"],
  ["http://ex%00ample.com/"],
  ["http://ex%20ample.com/"],
  ["http://ex!$&'()*+,;=ample.com/"],
  ["http://ex~ample.com/"],
  ["http://xn--a/"],
  ["http://a.xn--/"],
  ["http://\uFFFD/"],
  ["https://"],
  ["http://"],
  ["http:"],
  ["https:/"],
  ["http:///"],
  ["http://?x"],
  ["http://#x"],
  ["http://:80/"],
  ["http://a:80:90/"],
  // hosts: IPv4
  ["http://127.0.0.1/"],
  ["http://127.1/"],
  ["http://127.0.1/"],
  ["http://0x7f.1/"],
  ["http://0X7F.0.0.1/"],
  ["http://2130706433/"],
  ["http://017700000001/"],
  ["http://0x7f000001/"],
  ["http://0177.0.0.1/"],
  ["http://1.2.3.4.5/"],
  ["http://1.2.3.4./"],
  ["http://1.2.3.4../"],
  ["http://256.0.0.1/"],
  ["http://1.256.0.0/"],
  ["http://1.2.65536/"],
  ["http://1.2.65535/"],
  ["http://1.16777215/"],
  ["http://1.16777216/"],
  ["http://4294967295/"],
  ["http://4294967296/"],
  ["http://99999999999999999999999/"],
  ["http://09.1/"],
  ["http://08/"],
  ["http://0x/"],
  ["http://0x.0x.0/"],
  ["http://1.2.3.0x/"],
  ["http://0xg/"],
  ["http://1.0xg/"],
  ["http://0xg.1/"],
  ["http://a.1/"],
  ["http://1.a/"],
  ["http://1.2.3.09/"],
  ["http://%31%32%37.0.0.1/"],
  ["http://0.0.0.0/"],
  ["http://000.000.000.000/"],
  ["http://0/"],
  ["http://.1/"],
  ["http://1..2/"],
  ["http://255.255.255.255/"],
  ["http://127.9.9.9/authorize"],
  // hosts: IPv6
  ["http://[::1]/"],
  ["http://[::1]:8080/"],
  ["http://[0:0:0:0:0:0:0:1]/"],
  ["http://[::]/"],
  ["http://[1:0:0:2::3:0]/"],
  ["http://[1::2:0:0:0:3]/"],
  ["http://[2001:DB8::FF00:42:8329]/"],
  ["http://[2001:0db8:0000:0000:0000:ff00:0042:8329]/"],
  ["http://[1:2:3:4:5:6:7:8]/"],
  ["http://[1:2:3:4:5:6:7:8:9]/"],
  ["http://[1:2:3:4:5:6:7]/"],
  ["http://[1::2::3]/"],
  ["http://[:1]/"],
  ["http://[1:]/"],
  ["http://[::1.2.3.4]/"],
  ["http://[::ffff:127.0.0.1]/"],
  ["http://[::ffff:1.2.3]/"],
  ["http://[::ffff:1.2.3.4.5]/"],
  ["http://[::ffff:256.2.3.4]/"],
  ["http://[::ffff:01.2.3.4]/"],
  ["http://[::1.2.3.4:5]/"],
  ["http://[1:2:3:4:5:6:1.2.3.4]/"],
  ["http://[1:2:3:4:5:6:7:1.2.3.4]/"],
  ["http://[12345::]/"],
  ["http://[g::]/"],
  ["http://[::1"],
  ["http://::1]/"],
  ["http://[::1]x/"],
  ["http://[::1]]/"],
  ["http://[]/"],
  ["http://[%3A%3A1]/"],
  ["http://[0:0::0:0:1]:0/"],
  ["http://[a:b:c:d:e:f:0:0]/"],
  ["http://[0:0:a:b:0:0:0:0]/"],
  // paths and dot segments
  ["http://example.com/a/./b/../c"],
  ["http://example.com/a/b/.."],
  ["http://example.com/a/b/."],
  ["http://example.com/.."],
  ["http://example.com/../../.."],
  ["http://example.com/a/%2e/b/%2E%2e/c"],
  ["http://example.com/a/.%2E/b"],
  ["http://example.com/a/%2e./b"],
  ["http://example.com/a/..."],
  ["http://example.com/a/.b/..c/"],
  ["http://example.com/a//b//"],
  ["http://example.com/a/b/..?q"],
  ["http://example.com/a/b/.#f"],
  ["http://example.com/ä/€/𝄞"],
  ["http://example.com/a\"b<c>d`e{f}g^h|i'j"],
  ["http://example.com/%zz/%2/%"],
  ["http://example.com/a%2Fb"],
  ["http://example.com/\u0000\u001f\u007f"],
  ["http://example.com/a?b/../c"],
  ["http://example.com/authorize/"],
  ["http://example.com/authorize"],
  ["http://localhost:8080/authorize"],
  ["http://a.localhost/authorize"],
  ["https://auth.vpntolvek.invalid/oauth/token"],
  // query and fragment
  ["http://example.com/?"],
  ["http://example.com/#"],
  ["http://example.com/?#"],
  ["http://example.com?a=1&b=2"],
  ["http://example.com/?a b\"c#d<e>f'g`h{i}^|"],
  ["http://example.com/?ä=€"],
  ["http://example.com/#a b\"c<d>e`f'g{h}^|#i"],
  ["http://example.com/#ä"],
  ["http://example.com/?q#f?g#h"],
  ["http://example.com/?%zz%41"],
  ["http://example.com/#\u0000\u007f"],
  ["http://example.com#frag"],
  // relative references
  ["/path?q#f", "http://example.com/base/x?bq#bf"],
  ["path", "http://example.com/base/x"],
  ["path", "http://example.com/base/"],
  ["./path", "http://example.com/base/x"],
  ["../path", "http://example.com/a/b/c"],
  ["../../../../path", "http://example.com/a/b/c"],
  ["..", "http://example.com/a/b/c"],
  [".", "http://example.com/a/b/c"],
  ["", "http://example.com/a/b?q#f"],
  ["?new", "http://example.com/a/b?q#f"],
  ["#new", "http://example.com/a/b?q#f"],
  ["//other.example/x", "https://example.com/a"],
  ["\\\\other.example\\x", "https://example.com/a"],
  ["/\\other.example/x", "https://example.com/a"],
  ["\\x\\y", "https://example.com/a/b"],
  ["https:rel", "https://example.com/a/b"],
  ["https:/abs", "https://example.com/a/b"],
  ["https://other/abs", "https://example.com/a/b"],
  ["http:other.example/x", "https://example.com/a"],
  ["ws:other", "wss://example.com/a"],
  ["wss:x", "wss://example.com/a/b"],
  ["  rel  ", "http://example.com/a/"],
  ["r\te\nl", "http://example.com/a/"],
  ["/x", "http://user:pass@example.com:8080/a"],
  ["x", "http://user:pass@example.com:8080/a"],
  ["//h2", "http://user:pass@example.com:8080/a"],
  ["?q", "http://example.com"],
  ["a/b/../../c", "http://example.com/x/y/z"],
  ["%2e%2e/x", "http://example.com/a/b/c"],
  ["//[::1]:99/x", "http://example.com/"],
  ["//1.2.3.4.5/", "http://example.com/"],
  ["// /", "http://example.com/"],
  ["//user@/", "http://example.com/"],
  ["tunnel", "wss://tunnel.example/ws/"],
  ["1:2", "http://example.com/a"],
  ["-x:y", "http://example.com/a"],
  ["://x", "http://example.com/a"],
  // failures without a base
  ["not a url"],
  [""],
  ["   "],
  ["/relative/path"],
  ["example.com/path"],
  ["//example.com/path"],
  ["?q"],
  ["#f"],
  ["1http://example.com/"],
  // internationalised hosts
  ["https://bücher.example/"],
  ["https://BÜCHER.example/"],
  ["wss://bücher.example/tunnel"],
  ["https://xn--bcher-kva.example/"],
  ["https://XN--BCHER-KVA.example/"],
  ["https://xn--nxasmq6b/"],
  ["https://faß.de/"],
  ["https://ß.com/"],
  ["https://ＥＸＡＭＰＬＥ.com/"],
  ["https://example。com/"],
  ["https://example．com/"],
  ["https://１２７.0.0.1/"],
  ["https://ü.127.0.0.1/"],
  ["https://💩.la/"],
  ["https://%F0%9F%92%A9.la/"],
  ["https://xn--ls8h.la/"],
  ["https://a\u0300.com/"],
  ["https://\u0300a.com/"],
  ["https://a\u00ADb.com/"],
  ["https://\u00AD/"],
  ["https://ab--ü.com/"],
  ["https://-ü-.com/"],
  ["https://" + "ü".repeat(70) + ".com/"],
  ["https://" + "üa.".repeat(90) + "com/"],
  ["https://ü..com/"],
  ["https://ü.com./"],
  ["https://user:pw@bücher.example:8443/x"],
  ["//bücher.example/x", "https://example.com/"],
  ["https://ü%zz.com/"],
  ["https://ü%41.com/"],
  ["https://%FF.com/"],
  ["https://%C3.com/"],
  ["https://ü%00.com/"],
  ["https://ü<.com/"],
  ["https://\uFFFD.com/"],
  ["https://\u2028.com/"],
  ["https://\u0378.com/"],
  // joiners: only in their context
  ["https://a\u200Db.example/"],
  ["https://a\u200Cb.example/"],
  ["https://%E2%80%8D.example/"],
  ["https://\u0915\u094D\u200D\u0937.example/"],
  ["https://\u0915\u094D\u200C\u0937.example/"],
  ["https://\u0628\u200C\u0628.example/"],
  ["https://\u0628\u0661\u200C\u0628.example/"],
  ["https://\u0628\u200C\u0661\u0628.example/"],
  ["https://a\u0628\u200C\u0628.example/"],
  ["https://\u0915\u094D\u200Da\u05D0.example/"],
  ["https://\u0628\u200C.example/"],
  ["https://\u200C\u0628.example/"],
  ["https://a\u200C\u0628.example/"],
  ["https://\u0628\u200Ca.example/"],
  ["https://\u0628\u200D\u0628.example/"],
  ["https://\u0915\u094D\u200C\u0628\u200D.example/"],
  // right-to-left labels
  ["https://aא.com/"],
  ["https://1א.com/"],
  ["https://a١.com/"],
  ["https://א.com/"],
  ["https://אב.com/"],
  ["https://א1.com/"],
  ["https://א١.com/"],
  ["https://١.com/"],
  ["https://abא.com/"],
  ["https://a-.א/"],
  ["https://1.א/"],
  ["https://אa.com/"],
  ["https://aאb.com/"],
  ["https://aא1.com/"],
  ["https://1aא.com/"],
  ["https://١a.com/"],
  ["https://ا1١.com/"],
  ["https://א-.com/"],
  ["https://א\u0300.com/"],
  ["https://xn--4db.com/"],
  ["https://xn--a-0hc.com/"],
  // bad punycode and ACE labels
  ["https://xn--a/"],
  ["https://xn--a.com/"],
  ["https://xn--.com/"],
  ["https://xn--zz-/"],
  ["https://xn--abc-/"],
  ["https://xn--99999999999999999999a/"],
  ["https://xn--ü.com/"],
  ["https://xn--bcher-kva-.example/"],
  ["https://xn--BCHER-KVA.example/"],
  ["https://xn--55qx5d.xn--a/"],
  ["https://xn--ls8h.xn--ls8h/"],
  ["https://a.xn--bcher-kva/"],
  ["https://xn--tda.com/"],
  ["https://xn--0ca.com/"],
  ["https://xn--a-ecp.com/"],
  ["https://xn--abc-.ü/"],
  ["https://xn--abc-.xn--a/"],
  ["https://xn--abc-\uFFFD/"],
  ["https://xn---/"],
  ["https://xn--xn--a-/"],
  ["https://xn--abc-.א/"],
  ["https://XN--ABC-/"],
];

// [scheme URL]: only whether Node's hostname is empty matters here.
const others = [
  ["file:///x"],
  ["file://localhost/x"],
  ["file://LOCALHOST/x"],
  ["file://%6Cocalhost/x"],
  ["file:///authorize"],
  ["file://host/authorize"],
  ["FILE://Host/x"],
  ["file:/x"],
  ["file:x"],
  ["file:"],
  ["file://"],
  ["file:////x"],
  ["file://C:/x"],
  ["file://c|/x"],
  ["file://C:x/"],
  ["file:\\\\host\\x"],
  ["file://127.1/x"],
  ["file://[::1]/x"],
  ["file://bücher/x"],
  ["file://xn--a/x"],
  ["file://exa mple/x"],
  ["file://user@host/x"],
  ["file://host:80/x"],
  ["file://host?q"],
  ["file://host#f"],
  ["ftp:///x"],
  ["ftp://files.example/x"],
  ["FTP://files.example/x"],
  ["ftp:x"],
  ["ftp://user:pw@host:21/"],
  ["ftp://"],
  ["ftp://[::1"],
  ["ftp://exa mple/"],
  ["ftp://host:99999/"],
  ["mailto:someone@example.com"],
  ["data:text/plain,hi"],
  ["javascript:alert(1)"],
  ["urn:isbn:0451450523"],
  ["foo:/x"],
  ["foo:\\\\x/y"],
  ["foo://bar/x"],
  ["foo:///x"],
  ["foo://"],
  ["foo://@x/"],
  ["foo://u@/"],
  ["foo://u:p@h:80/"],
  ["foo://:80/"],
  ["foo://h:8x/"],
  ["foo://h:99999/"],
  ["foo://h:/"],
  ["foo://a b/"],
  ["foo://a<b/"],
  ["foo://a%zz/"],
  ["foo://ü/"],
  ["foo://[::1]/"],
  ["foo://[::1/"],
  ["foo://[x]/"],
  ["foo://h?q"],
  ["foo://h#f"],
  ["foo://h\\x"],
  ["git+ssh://git@example.com/x"],
];

// Absolute URLs of any scheme, as Url::parse_absolute reads them: the
// special ones as above, every other scheme but file as a non-special URL.
const absolutes = [
  ["mailto:x@y"],
  ["MAILTO:Someone@Example.COM"],
  ["mailto:a b?subject=hi there#frag ment"],
  ["urn:isbn:0451450523"],
  ["data:text/plain,hi"],
  ["foo:"],
  ["foo:/x/./y/../z"],
  ["foo:/.//x"],
  ["foo://bar/x"],
  ["foo://Bar.Example:8080/x?q=1#f"],
  ["foo://u:p@h:80/"],
  ["foo://ü/ä"],
  ["foo://[::1]/"],
  ["foo:///x"],
  ["foo://"],
  ["foo://h:/"],
  ["foo://h?q"],
  ["foo:\\\\x/y"],
  ["git+ssh://git@example.com/x.git"],
  ["vpntolvek-app://callback?code=1"],
  ["ftp://files.example:21/x"],
  ["ftp://files.example:2121/x"],
  ["https://example.com/a?b#c"],
  ["foo://a b/"],
  ["foo://u@/"],
  ["foo://:80/"],
  ["foo://h:99999/"],
  ["foo://[x]/"],
  ["/callback"],
  ["callback"],
  ["1foo:x"],
];

// Raw bytes, some not UTF-8: Node sees them through the WHATWG UTF-8
// decoder, each ill-formed sequence a U+FFFD.
const bytes = [
  "687474703a2f2f6578616d706c652e636f6d2fff",
  "687474703a2f2f6578616d706c652e636f6d2f3fe282",
  "687474703a2f2f6578616d706c652e636f6d2f23f09f",
  "687474703a2f2fc3bcff2f",
  "687474703a2f2f6578c32e636f6d2f",
  "687474703a2f2f75ff406578616d706c652e636f6d2f",
  "687474703a2f2f6578616d706c652e636f6d2fc0afeda080",
];

// Query texts read as application/x-www-form-urlencoded.
const formTexts = [
  "a=b&c=d",
  "a=b=c",
  "=x",
  "x=",
  "x",
  "&&a&&b=&",
  "",
  "a+b=c+d",
  "a%20b=%zz%2",
  "%e4%f6=x",
  "%C3%A4=%E2%82%AC",
  "a=1&a=2",
  "?a=b",
  "a\u0000b=c",
  "ü=€",
  "%2B=%2b+",
  "%26=%3D&%=%",
];

// Pairs written as application/x-www-form-urlencoded.
const formPairs = [
  [["a", "b"], ["c d", "e&f"]],
  [["", ""]],
  [["ä€", "*-._~!'()"]],
  [["+", "%"], ["=", "&"]],
  [["a\nb", "\r\t"]],
  [["a/b?c#d", "[]@:"]],
  [],
];

// [start, new search]
const searches = [
  ["http://example.com/a?old#f", "x=1"],
  ["http://example.com/a?old#f", "?x=1"],
  ["http://example.com/a?old#f", ""],
  ["http://example.com/a?old#f", "?"],
  ["http://example.com/a?old#f", "??x"],
  ["http://example.com/a", "a b#c\"<>'`"],
  ["http://example.com/a", "ä=€"],
  ["http://example.com/a", "\tx\ny "],
  ["http://example.com/a", "%zz"],
  ["wss://tunnel.example/tunnel", "token=abc"],
];

// [start, pairs]: the query becomes these pairs, through searchParams.
const searchParams = [
  ["http://example.com/a?old#f", [["a", "b c"], ["ä", "&"]]],
  ["http://example.com/a?old#f", []],
  ["http://example.com/a", [["", ""]]],
  ["https://example.com/authorize?x", [["redirect_uri", "http://127.0.0.1:8080/cb?x=1"], ["state", "a+b"]]],
];

// start URLs whose fragment is cleared
const fragmentClears = ["http://example.com/a?q#f", "http://example.com/a#", "http://example.com/a", "http://example.com/a?#x"];

// [start, new pathname]
const pathnames = [
  ["http://example.com/a/b?q#f", "/x/y"],
  ["http://example.com/a/b?q#f", "x/y"],
  ["http://example.com/a", ""],
  ["http://example.com/a", "/a/../b/./c"],
  ["http://example.com/a", " a?b#c "],
  ["http://example.com/a", "\\a\\b"],
  ["http://example.com/a", "/ä €"],
  ["https://example.com:8443/a", "/%2e%2E/x"],
  ["http://example.com/a", "/a\tb\nc"],
  ["wss://tunnel.example/old", "/tunnel"],
];

function fields(u) {
  return {
    href: u.href,
    protocol: u.protocol,
    username: u.username,
    password: u.password,
    host: u.host,
    hostname: u.hostname,
    port: u.port,
    pathname: u.pathname,
    search: u.search,
    hash: u.hash,
  };
}

const cases = [];
for (const [input, base] of parses) {
  const entry = base === undefined ? { input } : { input, base };
  try {
    const u = base === undefined ? new URL(input) : new URL(input, base);
    if (!special.has(u.protocol)) throw new Error(`not a special scheme: ${JSON.stringify(input)}`);
    entry.result = fields(u);
  } catch (e) {
    if (e.code !== "ERR_INVALID_URL") throw e;
    entry.failure = true;
  }
  cases.push(entry);
}
for (const [start, pathname] of pathnames) {
  const u = new URL(start);
  u.pathname = pathname;
  cases.push({ input: start, set_pathname: pathname, result: fields(u) });
}

for (const [input] of others) {
  const entry = { input, other_scheme: true };
  try {
    const u = new URL(input);
    if (special.has(u.protocol)) throw new Error(`a special scheme: ${JSON.stringify(input)}`);
    entry.has_host = u.hostname !== "";
  } catch (e) {
    if (e.code !== "ERR_INVALID_URL") throw e;
    entry.failure = true;
  }
  cases.push(entry);
}
for (const [input] of absolutes) {
  const entry = { input, absolute: true };
  try {
    entry.result = fields(new URL(input));
  } catch (e) {
    if (e.code !== "ERR_INVALID_URL") throw e;
    entry.failure = true;
  }
  cases.push(entry);
}
for (const hex of bytes) {
  const input = new TextDecoder("utf-8").decode(Buffer.from(hex, "hex"));
  const entry = { input_hex: hex };
  try {
    entry.result = fields(new URL(input));
  } catch (e) {
    if (e.code !== "ERR_INVALID_URL") throw e;
    entry.failure = true;
  }
  cases.push(entry);
}
for (const text of formTexts) {
  // The constructor drops one leading "?"; the form parser itself does not.
  const params = new URLSearchParams(text.startsWith("?") ? "?" + text : text);
  cases.push({ form_parse: text, pairs: [...params] });
}
for (const pairs of formPairs) {
  cases.push({ form_serialize: pairs, text: new URLSearchParams(pairs).toString() });
}
for (const [start, search] of searches) {
  const u = new URL(start);
  u.search = search;
  cases.push({ input: start, set_search: search, result: fields(u) });
}
for (const [start, pairs] of searchParams) {
  const u = new URL(start);
  for (const key of [...u.searchParams.keys()]) u.searchParams.delete(key);
  for (const [k, v] of pairs) u.searchParams.append(k, v);
  cases.push({ input: start, set_search_params: pairs, result: fields(u) });
}
for (const start of fragmentClears) {
  const u = new URL(start);
  u.hash = "";
  cases.push({ input: start, clear_fragment: true, result: fields(u) });
}

process.stdout.write(JSON.stringify({ generator: `node ${process.version}`, cases }, null, 1) + "\n");
