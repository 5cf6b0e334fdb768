// Whether to say that the current project is no git repository (its sessions then work in the
// folder itself): once each time such a folder becomes the project, not again while it stays the
// project, however often the view is mounted or asks.
let lastProject = null;

export function sayNotGit(project, isGitRepo) {
  if (!project || project === lastProject) return false;
  lastProject = project;
  return isGitRepo === false;
}

// For tests: forgets the last project.
export function forgetProjectNotice() {
  lastProject = null;
}
