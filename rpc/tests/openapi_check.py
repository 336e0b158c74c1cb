"""Checks the API description against what the running server sent.

Usage: openapi_check.py DIR

DIR holds "document.json" (the assembled API description) and
"exchanges.jsonl", one exchange per line:
  {"method": "GET", "path": "/projects", "status": 200,
   "request": <JSON body sent, optional>, "reply": <JSON body received>}
"path" is the route's path as registered (with "{id}" placeholders).
Event-stream payloads are exchanges of GET "/events" with status 200.

The document must be valid OpenAPI 3.1 structure as far as it is filled and
every "$ref" must resolve; each request body and reply must match the schema
that its operation declares. Optionally, "cases.jsonl" holds instances
to try against one component each, with the verdict the schema must give:
  {"component": "Region", "instance": {...}, "valid": false}
Every failure is printed; the exit status is 1 when there was one.
"""
import json
import re
import sys

import jsonschema

REF_PREFIX = "#/components/schemas/"
METHODS = ("get", "put", "post", "delete", "patch")
failures = []


def fail(text):
    failures.append(text)


def walk_refs(node, where):
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "$ref":
                yield value, where
            else:
                yield from walk_refs(value, where + "/" + key)
    elif isinstance(node, list):
        for i, value in enumerate(node):
            yield from walk_refs(value, where + "/" + str(i))


def check_media(content, where):
    if not isinstance(content, dict) or not content:
        fail(f"{where}: content must be a non-empty map of media types")
        return
    for media, entry in content.items():
        if "/" not in media:
            fail(f"{where}: '{media}' is not a media type")
        if not isinstance(entry, dict):
            fail(f"{where}/{media}: a media type object must be an object")


def check_structure(doc):
    if not str(doc.get("openapi", "")).startswith("3.1"):
        fail("document: 'openapi' must name version 3.1")
    if not isinstance(doc.get("info"), dict):
        fail("document: 'info' must be an object")
    schemas = doc.get("components", {}).get("schemas", {})
    paths = doc.get("paths", {})
    if not isinstance(paths, dict) or not paths:
        fail("document: 'paths' must be a non-empty object")
    operation_ids = {}
    for path, item in paths.items():
        if not path.startswith("/") or path.startswith("/api/v1"):
            fail(f"path '{path}': must start with '/' and lie under the prefix, without it")
        for method, op in item.items():
            where = f"{method.upper()} {path}"
            if method not in METHODS:
                fail(f"{where}: unknown method")
                continue
            op_id = op.get("operationId")
            if not isinstance(op_id, str) or not op_id:
                fail(f"{where}: no operationId")
            elif op_id in operation_ids:
                fail(f"{where}: operationId '{op_id}' also used by {operation_ids[op_id]}")
            else:
                operation_ids[op_id] = where
            placeholders = {p[1:-1] for p in path.split("/") if p.startswith("{")}
            declared = set()
            for param in op.get("parameters", []):
                if param.get("in") not in ("path", "query", "header", "cookie"):
                    fail(f"{where}: parameter {param.get('name')} has no valid 'in'")
                if "schema" not in param:
                    fail(f"{where}: parameter {param.get('name')} has no schema")
                if param.get("in") == "path":
                    declared.add(param.get("name"))
                    if param.get("required") is not True:
                        fail(f"{where}: path parameter {param.get('name')} must be required")
            if declared != placeholders:
                fail(f"{where}: path parameters {sorted(declared)} differ from the path's {sorted(placeholders)}")
            if "requestBody" in op:
                check_media(op["requestBody"].get("content"), where + " requestBody")
            responses = op.get("responses")
            if not isinstance(responses, dict) or not responses:
                fail(f"{where}: no responses")
                continue
            for status, response in responses.items():
                if not (status.isdigit() and len(status) == 3):
                    fail(f"{where}: response key '{status}' is not a status code")
                if not isinstance(response.get("description"), str):
                    fail(f"{where} {status}: a response needs a description text")
                if "content" in response:
                    check_media(response["content"], f"{where} {status}")
    for ref, where in walk_refs(doc, ""):
        if not ref.startswith(REF_PREFIX) or ref[len(REF_PREFIX):] not in schemas:
            fail(f"{where}: '$ref' {ref} does not resolve to a component")
    for name, schema in schemas.items():
        try:
            jsonschema.Draft202012Validator.check_schema(schema)
        except jsonschema.SchemaError as e:
            fail(f"component {name}: not a valid JSON Schema: {e.message}")


# Debian's jsonschema checks "date-time" only with a package it does not
# depend on; the API writes RFC 3339 instants in UTC.
FORMATS = jsonschema.FormatChecker()
RFC3339 = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$")


@FORMATS.checks("date-time")
def is_date_time(value):
    return not isinstance(value, str) or RFC3339.match(value) is not None


def validator_for(doc, schema):
    # The schema is checked inside the whole document so that its references
    # resolve against the document's components.
    root = {"components": doc.get("components", {}), "allOf": [schema]}
    return jsonschema.Draft202012Validator(root, format_checker=FORMATS)


def json_schema_of(content, where):
    if "application/json" not in (content or {}):
        fail(f"{where}: declares no JSON content")
        return None
    schema = content["application/json"].get("schema")
    if schema is None:
        fail(f"{where}: its JSON content has no schema")
    return schema


def check_exchange(doc, ex, counts):
    method, path, status = ex["method"].lower(), ex["path"], str(ex["status"])
    where = f"{ex['method']} {path} -> {status}"
    op = doc.get("paths", {}).get(path, {}).get(method)
    if op is None:
        fail(f"{where}: no such operation in the document")
        return
    if "request" in ex:
        schema = json_schema_of(op.get("requestBody", {}).get("content"), where + " request")
        if schema is not None:
            for error in validator_for(doc, schema).iter_errors(ex["request"]):
                fail(f"{where}: request {json.dumps(ex['request'])[:300]} refused at "
                     f"{list(error.absolute_path)}: {error.message}")
    response = op.get("responses", {}).get(status)
    if response is None:
        fail(f"{where}: status {status} is not documented")
        return
    if "reply" not in ex:
        counts[ex["method"] + " " + path] = counts.get(ex["method"] + " " + path, 0) + 1
        return
    schema = json_schema_of(response.get("content"), where)
    if schema is None:
        return
    errors = list(validator_for(doc, schema).iter_errors(ex["reply"]))
    for error in errors:
        fail(f"{where}: reply {json.dumps(ex['reply'])[:300]} refused at "
             f"{list(error.absolute_path)}: {error.message}")
    counts[ex["method"] + " " + path] = counts.get(ex["method"] + " " + path, 0) + 1
    if path == "/events" and isinstance(ex["reply"], dict):
        key = "event " + str(ex["reply"].get("event"))
        counts[key] = counts.get(key, 0) + 1


def check_case(doc, case, counts):
    name = case["component"]
    if name not in doc.get("components", {}).get("schemas", {}):
        fail(f"case for {name}: no such component")
        return
    errors = list(validator_for(doc, {"$ref": REF_PREFIX + name}).iter_errors(case["instance"]))
    if bool(errors) == case["valid"]:
        verdict = "refused: " + errors[0].message if errors else "accepted"
        fail(f"{name} {json.dumps(case['instance'])[:300]} {verdict}")
    counts["cases"] = counts.get("cases", 0) + 1


def lines_of(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def main():
    folder = sys.argv[1]
    with open(folder + "/document.json", encoding="utf-8") as f:
        doc = json.load(f)
    check_structure(doc)
    counts = {}
    for exchange in lines_of(folder + "/exchanges.jsonl"):
        check_exchange(doc, exchange, counts)
    for case in lines_of(folder + "/cases.jsonl"):
        check_case(doc, case, counts)
    for text in failures:
        print("FAIL", text)
    for key in sorted(counts):
        print("checked", counts[key], key)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
