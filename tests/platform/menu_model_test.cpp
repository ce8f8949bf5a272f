/*
 * Checks lookup and in-place updates in a nested menu, and the state and request counts that an
 * in-memory window keeps. The menu test builds its own tree and then indexes into it directly, so
 * its assertions depend on the order in which the builder lists the entries.
 */
#include "platform/menu_model.h"

#include <gtest/gtest.h>

#include "platform/memory_window.h"

namespace ravel {
namespace {

// "App" is the one entry without an id; "check_updates" is menu[0].children[0] and "help" is
// menu[1].
std::vector<MenuItem> sample_menu() {
    MenuItem check{.id = "check_updates", .label = "Check for Updates"};
    MenuItem app{.label = "App", .children = {check, MenuItem{.id = "quit", .label = "Quit"}}};
    return {app, MenuItem{.id = "help", .label = "Help"}};
}

TEST(MenuModel, FindsAndUpdatesEntriesAtAnyDepth) {
    auto menu = sample_menu();
    ASSERT_NE(find_menu_item(menu, "quit"), nullptr);
    EXPECT_EQ(find_menu_item(menu, "quit")->label, "Quit");
    EXPECT_EQ(find_menu_item(menu, "missing"), nullptr);

    EXPECT_TRUE(update_menu_item_in(menu, "check_updates", false, std::nullopt));
    EXPECT_FALSE(menu[0].children[0].enabled);
    EXPECT_EQ(menu[0].children[0].label, "Check for Updates");  // no label given: kept
    EXPECT_TRUE(update_menu_item_in(menu, "help", true, "Help Centre"));
    EXPECT_EQ(menu[1].label, "Help Centre");
    // An unknown id is reported through the result, with no entry added.
    EXPECT_FALSE(update_menu_item_in(menu, "missing", false, "x"));
    // The submenu has no id: an empty id names no entry.
    EXPECT_EQ(find_menu_item(menu, ""), nullptr);
    EXPECT_FALSE(update_menu_item_in(menu, "", false, "x"));
    EXPECT_EQ(menu[0].label, "App");
}

TEST(MemoryWindow, KeepsItsStateAndCountsRequests) {
    MemoryWindow w("main");
    EXPECT_EQ(w.is_visible(), false);
    w.show();
    // Called twice because the count is of requests: focusing an already focused window still
    // raises it to 2.
    w.set_focus();
    w.set_focus();
    w.set_position({10, 20});
    w.set_size({800, 600});
    w.eval_script("a()");
    w.reload();
    EXPECT_EQ(w.is_visible(), true);
    EXPECT_EQ(w.focus_count(), 2);
    EXPECT_EQ(w.outer_position()->x, 10);
    EXPECT_EQ(w.inner_size()->width, 800u);
    EXPECT_EQ(w.scripts(), std::vector<std::string>{"a()"});
    EXPECT_EQ(w.reload_count(), 1);
    w.close();
    EXPECT_EQ(w.is_visible(), false);
}

}  // namespace
}  // namespace ravel
