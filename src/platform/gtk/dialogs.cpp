/*
 * Builds GTK's file, message and About dialogs from plain request structures and turns the user's
 * response into C++ values. Three of the functions block in a nested loop until the dialog closes
 * and then release it themselves. The asynchronous one returns at once, and its dialog owns the
 * answer callback until it is destroyed.
 */
#include "platform/gtk/dialogs.h"

#include <gtk/gtk.h>

#include <filesystem>

#include "assets/embedded_assets.h"
#include "platform/gtk/pixbuf.h"

namespace ravel {

std::vector<std::string> run_file_dialog(GtkWindow* parent, FileDialogRequest const& request) {
    GtkFileChooserAction action = request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = request.title.empty() ? (request.directory ? "Choose a folder" : "Choose a file") : request.title;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple ? TRUE : FALSE);
    // A starting folder is opened, a starting file is preselected inside its folder, and a path
    // that does not exist is ignored. The error_code overloads keep an unreadable path from
    // throwing.
    if (!request.default_path.empty()) {
        std::error_code ec;
        std::filesystem::path p(request.default_path);
        if (std::filesystem::is_directory(p, ec)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else if (std::filesystem::exists(p, ec)) {
            gtk_file_chooser_set_filename(chooser, p.c_str());
        }
    }
    std::vector<std::string> out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(chooser);
        // The caller owns both the list and its strings: each name is copied and freed here, then
        // the nodes are freed after the loop.
        for (GSList* n = names; n; n = n->next) {
            out.emplace_back(static_cast<char*>(n->data));
            g_free(n->data);
        }
        g_slist_free(names);
    }
    // A native chooser is not a widget, so it is released with an unref instead of
    // gtk_widget_destroy.
    g_object_unref(dialog);
    return out;
}

bool run_message_dialog(GtkWindow* parent, std::string const& title, std::string const& message, bool confirm) {
    // The message goes in as an argument to "%s", so a percent sign in it is shown and not read as
    // a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                               confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message.c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Closing the dialog by its frame or with Escape gives another response code, so it counts as
    // false even when OK is the only button.
    return response == GTK_RESPONSE_OK;
}

void show_message_dialog_async(MessageDialogRequest const& request, std::function<void(bool)> answer) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                               request.warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "%s", request.message.c_str());
    if (!request.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.confirm_label.c_str(), GTK_RESPONSE_OK);
    // Enter therefore picks the cancelling button unless the user moves the focus.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    // The callback lives until the dialog answers once; a dialog destroyed
    // without an answer drops it uncalled.
    auto* held = new std::function<void(bool)>(std::move(answer));
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* fn = static_cast<std::function<void(bool)>*>(data);
            if (*fn) {
                // The callback is moved out before it runs, so a second response arriving
                // meanwhile finds an empty function and cannot answer twice.
                auto once = std::move(*fn);
                *fn = nullptr;
                once(response == GTK_RESPONSE_OK);
            }
            // Destroying the dialog disconnects this handler, and that in turn deletes the held
            // callback.
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        held, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_widget_show_all(dialog);
}

void run_about_dialog(GtkWindow* parent, AboutInfo const& about) {
    GtkWidget* dialog = gtk_about_dialog_new();
    GtkAboutDialog* d = GTK_ABOUT_DIALOG(dialog);
    gtk_about_dialog_set_program_name(d, about.name.c_str());
    gtk_about_dialog_set_version(d, about.version.c_str());
    gtk_about_dialog_set_comments(d, about.comments.c_str());
    gtk_about_dialog_set_copyright(d, about.copyright.c_str());
    if (!about.website.empty()) gtk_about_dialog_set_website(d, about.website.c_str());
    if (!about.website_label.empty()) gtk_about_dialog_set_website_label(d, about.website_label.c_str());
    std::vector<char const*> authors;
    for (auto const& a : about.authors) authors.push_back(a.c_str());
    // GTK expects a null-terminated array. The pointers borrow from about.authors, which outlives
    // the call, and GTK copies the strings.
    authors.push_back(nullptr);
    gtk_about_dialog_set_authors(d, authors.data());
    if (EmbeddedAsset const* logo = find_embedded_asset("logo.png")) {
        if (GdkPixbuf* pixbuf = pixbuf_from_png(logo->bytes)) {
            // The logo is forced to 128 by 128 whatever its proportions. The dialog takes its own
            // reference, so both pixbufs are released here.
            GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, 128, 128, GDK_INTERP_BILINEAR);
            gtk_about_dialog_set_logo(d, scaled);
            g_object_unref(scaled);
            g_object_unref(pixbuf);
        }
    }
    // Without a parent the dialog stands alone and is not marked modal.
    if (parent) {
        gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    }
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace ravel
