import type { ProjectSummary } from "../api/types";

// Newest first; a project without a time counts as 0.
export const sortProjects = (projects: ProjectSummary[]) =>
  [...projects].sort((a, b) => (b.updatedAtMs ?? 0) - (a.updatedAtMs ?? 0));
