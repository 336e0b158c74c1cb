// The crash-report collector's address, as the build names it:
// "https://<32 lower-case hex key>@host[:port]/<project number>", read the
// way the executable's own reporter reads it (plain http only to this
// machine). Events are posted to "<scheme>://<host>/api/<project>/events".

export interface ReportEndpoint {
  scheme: string;
  publicKey: string;
  host: string; // with its port, if any
  project: string;
}

const isLoopbackHost = (host: string) => {
  let name = host;
  if (name.startsWith("[")) name = name.slice(0, name.indexOf("]") + 1);
  else if (name.lastIndexOf(":") >= 0) name = name.slice(0, name.lastIndexOf(":"));
  return name === "localhost" || name === "[::1]" || name.startsWith("127.");
};

// The endpoint, or the reason it is not one.
export function parseReportEndpoint(text: string): ReportEndpoint | { invalid: string } {
  const schemeEnd = text.indexOf("://");
  if (schemeEnd < 0) return { invalid: "no scheme" };
  const scheme = text.slice(0, schemeEnd);
  let rest = text.slice(schemeEnd + 3);
  const at = rest.indexOf("@");
  if (at < 0) return { invalid: "no public key" };
  const publicKey = rest.slice(0, at);
  rest = rest.slice(at + 1);
  const slash = rest.indexOf("/");
  if (slash < 0) return { invalid: "no project number" };
  const host = rest.slice(0, slash);
  const project = rest.slice(slash + 1);
  if (!/^[0-9a-f]{32}$/.test(publicKey)) return { invalid: "the key is not 32 lower-case hexadecimal digits" };
  if (!host) return { invalid: "no host" };
  if (!/^[0-9]+$/.test(project)) return { invalid: "the project is not a number" };
  if (scheme !== "https" && !(scheme === "http" && isLoopbackHost(host))) return { invalid: "the scheme must be https" };
  return { scheme, publicKey, host, project };
}

export const eventsUrl = (endpoint: ReportEndpoint) => `${endpoint.scheme}://${endpoint.host}/api/${endpoint.project}/events`;
