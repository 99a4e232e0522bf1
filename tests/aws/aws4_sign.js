// aws4_sign.js: signs each request of a JSON list read from standard input
// with the npm aws4 signer and writes the list of the headers it produced.
// Used by sigv4_test.cc as an independent second implementation.
const aws4 = require('aws4');
let input = '';
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', () => {
  const out = JSON.parse(input).map((c) => {
    const req = {
      host: c.host, method: c.method, path: c.path, service: c.service, region: c.region,
      headers: Object.assign({}, c.headers), body: c.body,
    };
    const creds = { accessKeyId: c.key, secretAccessKey: c.secret };
    if (c.token) creds.sessionToken = c.token;
    aws4.sign(req, creds);
    return req.headers;
  });
  process.stdout.write(JSON.stringify(out));
});
