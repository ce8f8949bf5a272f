def child_findings(tree, spawns):
    return [], set()
def object_spawn_findings(tree, spawns, used):
    return []
