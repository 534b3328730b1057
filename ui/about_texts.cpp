/*
 * The about box's and the link menu's texts as id and text pairs, handed to the string table in
 * one AddTexts call.
 */
#include "about_texts.h"

#include <iterator>

#include "platform/text.h"

namespace {

const CTextEntry kAboutTexts[] = {
    {kTextWebLinkCaption, "Web site: https://www.tavrix-software.com"},
    {kTextMailLinkCaption, "E-mail: support@tavrix-software.com"},
    {kTextAboutTitle, "About Quillet"},
    // The platform this build runs on, not the one the product line started on.
    {kTextAboutProduct, "Quillet for Linux"},
    {kTextAboutVersion, "Version %1"},
    {kTextAboutMemoryLabel, "Available Memory:"},
    {kTextAboutMemoryInitial, "(Avail mem)"},
    {kTextAboutDiskLabel, "Disk Space:"},
    {kTextAboutDiskInitial, "(Disk space)"},
    {kTextAboutOk, "OK"},
    {kTextLinkOpen, "&Open"},
    {kTextLinkCopyShortcut, "Copy Shor&tcut"},
    {kTextLinkAddToFavorites, "Add to &Favorites"},
    {kTextLinkAddToDesktop, "Add to &Desktop"},
};

} // namespace

// std::size counts the table's entries at compile time, so an entry added above is registered with
// no other change.
void AddAboutTexts() { AddTexts(kAboutTexts, std::size(kAboutTexts)); }
