import { describe, expect, test } from "vitest";
import { shareUnchanged } from "./sceneQuery";

const page = (id: string, nodes: Record<string, unknown> = {}) => ({ id, width: 10, height: 10, nodes });

describe("scene reads share what did not change", () => {
  test("a re-read of the same scene is the same object", () => {
    const scene = { epoch: 3, scene: { pages: { a: page("a"), b: page("b") } } };
    expect(shareUnchanged(scene, structuredClone(scene))).toBe(scene);
  });

  test.each([
    ["pages reordered", { a: page("a"), b: page("b") }, { b: page("b"), a: page("a") }, ["b", "a"]],
    ["nodes reordered", { a: page("a", { n1: { k: 1 }, n2: { k: 2 } }) }, { a: page("a", { n2: { k: 2 }, n1: { k: 1 } }) }, ["a"]],
    ["a page removed", { a: page("a"), b: page("b") }, { a: page("a") }, ["a"]],
  ])("%s: the new order shows, untouched members keep their identity", (_name, before, after, order) => {
    const previous = { epoch: 1, scene: { pages: before } };
    const shared = shareUnchanged(previous, { epoch: 2, scene: { pages: structuredClone(after) } }) as typeof previous;
    expect(Object.keys(shared.scene.pages)).toEqual(order);
    expect(shared.scene.pages).toEqual(after);
    expect(shared.scene.pages).not.toBe(before);
    const untouched = (before as Record<string, { nodes: Record<string, unknown> }>).a.nodes.n1;
    if (untouched) expect((shared.scene.pages as typeof before & { a: { nodes: Record<string, unknown> } }).a.nodes.n1).toBe(untouched);
  });

  test("one changed page leaves the others as they were", () => {
    const previous = { pages: { a: page("a"), b: page("b") } };
    const next = { pages: { a: page("a"), b: { ...page("b"), width: 20 } } };
    const shared = shareUnchanged(previous, next) as typeof previous;
    expect(shared.pages.a).toBe(previous.pages.a);
    expect(shared.pages.b.width).toBe(20);
  });
});
