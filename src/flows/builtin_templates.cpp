// The built-in flow templates, as the JSON text the program ships.

#include "flows/files.hpp"

namespace mv::flows::files {

// Hands out the shipped flow templates as one JSON array, viewed straight from a string literal,
// so the view stays valid for the whole run and nobody frees it. Each template wraps a flow whose
// edges join nodes by id, from a start node to an output node, so renaming a node means changing
// its edges too. Edges leave by port "out", except at the triage router, whose ports repeat its
// "routes" entries: "bug" leads to triage-agent3. Parallel branches meet in a merge node before
// going on. The literal is raw, so \n inside a template stays backslash plus n until a JSON parser
// decodes it.
std::string_view builtin_text() {
  return R"JSON([
  {
    "id": "idea-build",
    "name": "Idea → Build",
    "blurb": "roll an idea, approve it, an agent builds a first version",
    "flow": {
      "name": "Idea → Build",
      "nodes": [
        {
          "id": "idea-build-start1",
          "kind": "start",
          "x": 40.0,
          "y": 160.0,
          "config": {
            "text": "something fun for a weekend"
          }
        },
        {
          "id": "idea-build-idea2",
          "kind": "idea",
          "x": 330.0,
          "y": 160.0,
          "config": {}
        },
        {
          "id": "idea-build-gate3",
          "kind": "gate",
          "x": 620.0,
          "y": 160.0,
          "config": {
            "note": "Build this idea?"
          }
        },
        {
          "id": "idea-build-agent4",
          "kind": "agent",
          "x": 910.0,
          "y": 160.0,
          "config": {
            "access": "ask",
            "project": "",
            "template": "Build this project in this folder. Start small and get a working first version.\n\n{{input}}"
          }
        },
        {
          "id": "idea-build-output5",
          "kind": "output",
          "x": 1200.0,
          "y": 160.0,
          "config": {}
        }
      ],
      "edges": [
        {
          "id": "idea-build-e1",
          "from": "idea-build-start1",
          "from_port": "out",
          "to": "idea-build-idea2"
        },
        {
          "id": "idea-build-e2",
          "from": "idea-build-idea2",
          "from_port": "out",
          "to": "idea-build-gate3"
        },
        {
          "id": "idea-build-e3",
          "from": "idea-build-gate3",
          "from_port": "out",
          "to": "idea-build-agent4"
        },
        {
          "id": "idea-build-e4",
          "from": "idea-build-agent4",
          "from_port": "out",
          "to": "idea-build-output5"
        }
      ]
    }
  },
  {
    "id": "triage",
    "name": "Triage Router",
    "blurb": "a model sorts input into bug / feature / question branches",
    "flow": {
      "name": "Triage Router",
      "nodes": [
        {
          "id": "triage-start1",
          "kind": "start",
          "x": 40.0,
          "y": 220.0,
          "config": {
            "text": "The app crashes when I click Export with an empty conversation."
          }
        },
        {
          "id": "triage-router2",
          "kind": "router",
          "x": 330.0,
          "y": 200.0,
          "config": {
            "routes": "bug, feature, question"
          }
        },
        {
          "id": "triage-agent3",
          "kind": "agent",
          "x": 640.0,
          "y": 40.0,
          "config": {
            "access": "read_only",
            "project": "",
            "template": "Investigate this bug report. Find the likely cause in the code and explain the fix; do not change files.\n\n{{input}}",
            "title": "BUG HUNTER"
          }
        },
        {
          "id": "triage-prompt4",
          "kind": "prompt",
          "x": 640.0,
          "y": 220.0,
          "config": {
            "template": "Write a short, concrete implementation plan (5 bullets max) for this feature request:\n\n{{input}}",
            "title": "PLANNER"
          }
        },
        {
          "id": "triage-prompt5",
          "kind": "prompt",
          "x": 640.0,
          "y": 400.0,
          "config": {
            "template": "Answer this question clearly and briefly:\n\n{{input}}",
            "title": "ANSWERER"
          }
        },
        {
          "id": "triage-merge6",
          "kind": "merge",
          "x": 940.0,
          "y": 220.0,
          "config": {}
        },
        {
          "id": "triage-output7",
          "kind": "output",
          "x": 1220.0,
          "y": 220.0,
          "config": {}
        }
      ],
      "edges": [
        {
          "id": "triage-e1",
          "from": "triage-start1",
          "from_port": "out",
          "to": "triage-router2"
        },
        {
          "id": "triage-e2",
          "from": "triage-router2",
          "from_port": "bug",
          "to": "triage-agent3"
        },
        {
          "id": "triage-e3",
          "from": "triage-router2",
          "from_port": "feature",
          "to": "triage-prompt4"
        },
        {
          "id": "triage-e4",
          "from": "triage-router2",
          "from_port": "question",
          "to": "triage-prompt5"
        },
        {
          "id": "triage-e5",
          "from": "triage-agent3",
          "from_port": "out",
          "to": "triage-merge6"
        },
        {
          "id": "triage-e6",
          "from": "triage-prompt4",
          "from_port": "out",
          "to": "triage-merge6"
        },
        {
          "id": "triage-e7",
          "from": "triage-prompt5",
          "from_port": "out",
          "to": "triage-merge6"
        },
        {
          "id": "triage-e8",
          "from": "triage-merge6",
          "from_port": "out",
          "to": "triage-output7"
        }
      ]
    }
  },
  {
    "id": "skill-review",
    "name": "Skill-Powered Review",
    "blurb": "attach a skill, then an agent reviews your project with it",
    "flow": {
      "name": "Skill-Powered Review",
      "nodes": [
        {
          "id": "skill-review-start1",
          "kind": "start",
          "x": 40.0,
          "y": 180.0,
          "config": {
            "text": "Review this project for bugs and simplifications."
          }
        },
        {
          "id": "skill-review-skill2",
          "kind": "skill",
          "x": 330.0,
          "y": 180.0,
          "config": {
            "skill": ""
          }
        },
        {
          "id": "skill-review-agent3",
          "kind": "agent",
          "x": 620.0,
          "y": 180.0,
          "config": {
            "access": "read_only",
            "project": "",
            "template": "Follow the skill instructions below while doing this task.\n\n{{input}}",
            "title": "REVIEWER"
          }
        },
        {
          "id": "skill-review-output4",
          "kind": "output",
          "x": 910.0,
          "y": 180.0,
          "config": {}
        }
      ],
      "edges": [
        {
          "id": "skill-review-e1",
          "from": "skill-review-start1",
          "from_port": "out",
          "to": "skill-review-skill2"
        },
        {
          "id": "skill-review-e2",
          "from": "skill-review-skill2",
          "from_port": "out",
          "to": "skill-review-agent3"
        },
        {
          "id": "skill-review-e3",
          "from": "skill-review-agent3",
          "from_port": "out",
          "to": "skill-review-output4"
        }
      ]
    }
  },
  {
    "id": "change-check",
    "name": "Agent Change → Build Check",
    "blurb": "an agent edits your project, your build runs, you approve",
    "flow": {
      "name": "Agent Change → Build Check",
      "nodes": [
        {
          "id": "change-check-start1",
          "kind": "start",
          "x": 40.0,
          "y": 180.0,
          "config": {
            "text": "Describe the change you want, e.g. add a button to the Chat page that clears the current conversation."
          }
        },
        {
          "id": "change-check-agent2",
          "kind": "agent",
          "x": 330.0,
          "y": 180.0,
          "config": {
            "access": "auto",
            "project": "",
            "template": "You are changing the project in this folder. Match the existing style and conventions. Make the smallest change that fully does this, then summarize exactly what you changed:\n\n{{input}}",
            "title": "BUILDER"
          }
        },
        {
          "id": "change-check-shell3",
          "kind": "shell",
          "x": 620.0,
          "y": 180.0,
          "config": {
            "command": "echo \"set your build command here, e.g. npm run build or cargo build\"",
            "cwd": "",
            "title": "BUILD CHECK"
          }
        },
        {
          "id": "change-check-gate4",
          "kind": "gate",
          "x": 910.0,
          "y": 180.0,
          "config": {
            "note": "Build check finished. Keep the changes?"
          }
        },
        {
          "id": "change-check-output5",
          "kind": "output",
          "x": 1200.0,
          "y": 180.0,
          "config": {}
        }
      ],
      "edges": [
        {
          "id": "change-check-e1",
          "from": "change-check-start1",
          "from_port": "out",
          "to": "change-check-agent2"
        },
        {
          "id": "change-check-e2",
          "from": "change-check-agent2",
          "from_port": "out",
          "to": "change-check-shell3"
        },
        {
          "id": "change-check-e3",
          "from": "change-check-shell3",
          "from_port": "out",
          "to": "change-check-gate4"
        },
        {
          "id": "change-check-e4",
          "from": "change-check-gate4",
          "from_port": "out",
          "to": "change-check-output5"
        }
      ]
    }
  },
  {
    "id": "research",
    "name": "Research → Brief",
    "blurb": "questions first, then answers, then a TL;DR",
    "flow": {
      "name": "Research → Brief",
      "nodes": [
        {
          "id": "research-start1",
          "kind": "start",
          "x": 40.0,
          "y": 180.0,
          "config": {
            "text": "local-first AI apps in 2026"
          }
        },
        {
          "id": "research-prompt2",
          "kind": "prompt",
          "x": 330.0,
          "y": 180.0,
          "config": {
            "template": "List the 6 most important questions someone should answer to understand this topic. Numbered, one line each.\n\nTOPIC: {{input}}",
            "title": "QUESTIONS"
          }
        },
        {
          "id": "research-prompt3",
          "kind": "prompt",
          "x": 620.0,
          "y": 180.0,
          "config": {
            "template": "Answer each of these questions in 2-3 sentences, then end with a 3-bullet TL;DR.\n\n{{input}}",
            "title": "WRITER"
          }
        },
        {
          "id": "research-output4",
          "kind": "output",
          "x": 910.0,
          "y": 180.0,
          "config": {}
        }
      ],
      "edges": [
        {
          "id": "research-e1",
          "from": "research-start1",
          "from_port": "out",
          "to": "research-prompt2"
        },
        {
          "id": "research-e2",
          "from": "research-prompt2",
          "from_port": "out",
          "to": "research-prompt3"
        },
        {
          "id": "research-e3",
          "from": "research-prompt3",
          "from_port": "out",
          "to": "research-output4"
        }
      ]
    }
  },
  {
    "id": "debate",
    "name": "Model Debate",
    "blurb": "two sides argue in parallel, a judge scores them",
    "flow": {
      "name": "Model Debate",
      "nodes": [
        {
          "id": "debate-start1",
          "kind": "start",
          "x": 40.0,
          "y": 220.0,
          "config": {
            "text": "Should small apps run AI models locally instead of in the cloud?"
          }
        },
        {
          "id": "debate-prompt2",
          "kind": "prompt",
          "x": 330.0,
          "y": 80.0,
          "config": {
            "template": "Argue FOR this in 5 sharp bullet points:\n\n{{input}}",
            "title": "FOR"
          }
        },
        {
          "id": "debate-prompt3",
          "kind": "prompt",
          "x": 330.0,
          "y": 360.0,
          "config": {
            "template": "Argue AGAINST this in 5 sharp bullet points:\n\n{{input}}",
            "title": "AGAINST"
          }
        },
        {
          "id": "debate-merge4",
          "kind": "merge",
          "x": 620.0,
          "y": 220.0,
          "config": {}
        },
        {
          "id": "debate-prompt5",
          "kind": "prompt",
          "x": 910.0,
          "y": 220.0,
          "config": {
            "template": "Two sides argued below. Score each side out of 10, name the single strongest point overall, and give a one-line verdict.\n\n{{input}}",
            "title": "JUDGE"
          }
        },
        {
          "id": "debate-output6",
          "kind": "output",
          "x": 1200.0,
          "y": 220.0,
          "config": {}
        }
      ],
      "edges": [
        {
          "id": "debate-e1",
          "from": "debate-start1",
          "from_port": "out",
          "to": "debate-prompt2"
        },
        {
          "id": "debate-e2",
          "from": "debate-start1",
          "from_port": "out",
          "to": "debate-prompt3"
        },
        {
          "id": "debate-e3",
          "from": "debate-prompt2",
          "from_port": "out",
          "to": "debate-merge4"
        },
        {
          "id": "debate-e4",
          "from": "debate-prompt3",
          "from_port": "out",
          "to": "debate-merge4"
        },
        {
          "id": "debate-e5",
          "from": "debate-merge4",
          "from_port": "out",
          "to": "debate-prompt5"
        },
        {
          "id": "debate-e6",
          "from": "debate-prompt5",
          "from_port": "out",
          "to": "debate-output6"
        }
      ]
    }
  },
  {
    "id": "tournament",
    "name": "Idea Tournament",
    "blurb": "three random ideas, a judge picks the winner",
    "flow": {
      "name": "Idea Tournament",
      "nodes": [
        {
          "id": "tournament-start1",
          "kind": "start",
          "x": 40.0,
          "y": 220.0,
          "config": {
            "text": "make it weird"
          }
        },
        {
          "id": "tournament-idea2",
          "kind": "idea",
          "x": 330.0,
          "y": 40.0,
          "config": {}
        },
        {
          "id": "tournament-idea3",
          "kind": "idea",
          "x": 330.0,
          "y": 220.0,
          "config": {}
        },
        {
          "id": "tournament-idea4",
          "kind": "idea",
          "x": 330.0,
          "y": 400.0,
          "config": {}
        },
        {
          "id": "tournament-merge5",
          "kind": "merge",
          "x": 620.0,
          "y": 220.0,
          "config": {}
        },
        {
          "id": "tournament-prompt6",
          "kind": "prompt",
          "x": 910.0,
          "y": 220.0,
          "config": {
            "template": "Three project ideas below. Pick the one most worth building this weekend, say why in 3 bullets, and list the first 3 build steps.\n\n{{input}}",
            "title": "JUDGE"
          }
        },
        {
          "id": "tournament-output7",
          "kind": "output",
          "x": 1200.0,
          "y": 220.0,
          "config": {}
        }
      ],
      "edges": [
        {
          "id": "tournament-e1",
          "from": "tournament-start1",
          "from_port": "out",
          "to": "tournament-idea2"
        },
        {
          "id": "tournament-e2",
          "from": "tournament-idea2",
          "from_port": "out",
          "to": "tournament-merge5"
        },
        {
          "id": "tournament-e3",
          "from": "tournament-start1",
          "from_port": "out",
          "to": "tournament-idea3"
        },
        {
          "id": "tournament-e4",
          "from": "tournament-idea3",
          "from_port": "out",
          "to": "tournament-merge5"
        },
        {
          "id": "tournament-e5",
          "from": "tournament-start1",
          "from_port": "out",
          "to": "tournament-idea4"
        },
        {
          "id": "tournament-e6",
          "from": "tournament-idea4",
          "from_port": "out",
          "to": "tournament-merge5"
        },
        {
          "id": "tournament-e7",
          "from": "tournament-merge5",
          "from_port": "out",
          "to": "tournament-prompt6"
        },
        {
          "id": "tournament-e8",
          "from": "tournament-prompt6",
          "from_port": "out",
          "to": "tournament-output7"
        }
      ]
    }
  },
  {
    "id": "review-list",
    "name": "Code Review → Checklist",
    "blurb": "read-only agent review turned into a todo list",
    "flow": {
      "name": "Code Review → Checklist",
      "nodes": [
        {
          "id": "review-list-start1",
          "kind": "start",
          "x": 40.0,
          "y": 180.0,
          "config": {
            "text": "Review this project for bugs, risky code and easy simplifications."
          }
        },
        {
          "id": "review-list-agent2",
          "kind": "agent",
          "x": 330.0,
          "y": 180.0,
          "config": {
            "access": "read_only",
            "project": "",
            "template": "{{input}} Read the important files, then report concrete findings with file names.",
            "title": "REVIEWER"
          }
        },
        {
          "id": "review-list-prompt3",
          "kind": "prompt",
          "x": 620.0,
          "y": 180.0,
          "config": {
            "template": "Turn these review findings into a prioritized markdown checklist (- [ ] item), most important first:\n\n{{input}}",
            "title": "CHECKLIST"
          }
        },
        {
          "id": "review-list-output4",
          "kind": "output",
          "x": 910.0,
          "y": 180.0,
          "config": {}
        }
      ],
      "edges": [
        {
          "id": "review-list-e1",
          "from": "review-list-start1",
          "from_port": "out",
          "to": "review-list-agent2"
        },
        {
          "id": "review-list-e2",
          "from": "review-list-agent2",
          "from_port": "out",
          "to": "review-list-prompt3"
        },
        {
          "id": "review-list-e3",
          "from": "review-list-prompt3",
          "from_port": "out",
          "to": "review-list-output4"
        }
      ]
    }
  },
  {
    "id": "fix-test",
    "name": "Fix → Test → Ship",
    "blurb": "agent fixes a bug, your tests run, you approve",
    "flow": {
      "name": "Fix → Test → Ship",
      "nodes": [
        {
          "id": "fix-test-start1",
          "kind": "start",
          "x": 40.0,
          "y": 180.0,
          "config": {
            "text": "Describe the bug to fix."
          }
        },
        {
          "id": "fix-test-agent2",
          "kind": "agent",
          "x": 330.0,
          "y": 180.0,
          "config": {
            "access": "ask",
            "project": "",
            "template": "Find and fix this bug with the smallest correct change, then explain the fix:\n\n{{input}}",
            "title": "FIXER"
          }
        },
        {
          "id": "fix-test-shell3",
          "kind": "shell",
          "x": 620.0,
          "y": 180.0,
          "config": {
            "command": "echo 'set your test command here, e.g. npm test or cargo test'",
            "cwd": "",
            "title": "TESTS"
          }
        },
        {
          "id": "fix-test-gate4",
          "kind": "gate",
          "x": 910.0,
          "y": 180.0,
          "config": {
            "note": "Fix applied and tests ran. Keep it?"
          }
        },
        {
          "id": "fix-test-output5",
          "kind": "output",
          "x": 1200.0,
          "y": 180.0,
          "config": {}
        }
      ],
      "edges": [
        {
          "id": "fix-test-e1",
          "from": "fix-test-start1",
          "from_port": "out",
          "to": "fix-test-agent2"
        },
        {
          "id": "fix-test-e2",
          "from": "fix-test-agent2",
          "from_port": "out",
          "to": "fix-test-shell3"
        },
        {
          "id": "fix-test-e3",
          "from": "fix-test-shell3",
          "from_port": "out",
          "to": "fix-test-gate4"
        },
        {
          "id": "fix-test-e4",
          "from": "fix-test-gate4",
          "from_port": "out",
          "to": "fix-test-output5"
        }
      ]
    }
  },
  {
    "id": "standup",
    "name": "Standup from Git",
    "blurb": "yesterday's commits become a standup update",
    "flow": {
      "name": "Standup from Git",
      "nodes": [
        {
          "id": "standup-start1",
          "kind": "start",
          "x": 40.0,
          "y": 180.0,
          "config": {}
        },
        {
          "id": "standup-shell2",
          "kind": "shell",
          "x": 330.0,
          "y": 180.0,
          "config": {
            "command": "git log --since='1 day ago' --stat --oneline 2>&1 | head -80",
            "cwd": "",
            "title": "GIT LOG"
          }
        },
        {
          "id": "standup-prompt3",
          "kind": "prompt",
          "x": 620.0,
          "y": 180.0,
          "config": {
            "template": "Write a short standup update (Yesterday / Today / Blockers) from this git activity:\n\n{{input}}",
            "title": "STANDUP"
          }
        },
        {
          "id": "standup-output4",
          "kind": "output",
          "x": 910.0,
          "y": 180.0,
          "config": {}
        }
      ],
      "edges": [
        {
          "id": "standup-e1",
          "from": "standup-start1",
          "from_port": "out",
          "to": "standup-shell2"
        },
        {
          "id": "standup-e2",
          "from": "standup-shell2",
          "from_port": "out",
          "to": "standup-prompt3"
        },
        {
          "id": "standup-e3",
          "from": "standup-prompt3",
          "from_port": "out",
          "to": "standup-output4"
        }
      ]
    }
  },
  {
    "id": "shadow-council",
    "name": "Shadow Council",
    "blurb": "architect plans, an agent implements, a reviewer critiques, you decide",
    "flow": {
      "name": "Shadow Council",
      "nodes": [
        {
          "id": "shadow-council-start1",
          "kind": "start",
          "x": 40.0,
          "y": 180.0,
          "config": {
            "text": "Describe the change you want made."
          }
        },
        {
          "id": "shadow-council-prompt2",
          "kind": "prompt",
          "x": 330.0,
          "y": 180.0,
          "config": {
            "template": "You are the Architect. Plan this change: the files to touch, the steps in order, the risks, and how to check it worked. Do not write the code.\n\n{{input}}",
            "title": "ARCHITECT"
          }
        },
        {
          "id": "shadow-council-agent3",
          "kind": "agent",
          "x": 620.0,
          "y": 180.0,
          "config": {
            "access": "ask",
            "project": "",
            "template": "Implement this plan in the project, with the smallest correct change. Then summarise what you changed and what you checked.\n\nPLAN:\n{{input}}",
            "title": "IMPLEMENTER"
          }
        },
        {
          "id": "shadow-council-prompt4",
          "kind": "prompt",
          "x": 910.0,
          "y": 180.0,
          "config": {
            "template": "You are the Reviewer. Review the implementer's result critically: what is wrong, missing, risky or unverified? End with ACCEPT or REJECT and one line why.\n\n{{input}}",
            "title": "REVIEWER"
          }
        },
        {
          "id": "shadow-council-gate5",
          "kind": "gate",
          "x": 1200.0,
          "y": 180.0,
          "config": {
            "note": "Accept the review?"
          }
        },
        {
          "id": "shadow-council-output6",
          "kind": "output",
          "x": 1490.0,
          "y": 180.0,
          "config": {}
        }
      ],
      "edges": [
        {
          "id": "shadow-council-e1",
          "from": "shadow-council-start1",
          "from_port": "out",
          "to": "shadow-council-prompt2"
        },
        {
          "id": "shadow-council-e2",
          "from": "shadow-council-prompt2",
          "from_port": "out",
          "to": "shadow-council-agent3"
        },
        {
          "id": "shadow-council-e3",
          "from": "shadow-council-agent3",
          "from_port": "out",
          "to": "shadow-council-prompt4"
        },
        {
          "id": "shadow-council-e4",
          "from": "shadow-council-prompt4",
          "from_port": "out",
          "to": "shadow-council-gate5"
        },
        {
          "id": "shadow-council-e5",
          "from": "shadow-council-gate5",
          "from_port": "out",
          "to": "shadow-council-output6"
        }
      ]
    }
  }
]
)JSON";
}

}  // namespace mv::flows::files
