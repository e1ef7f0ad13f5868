#pragma once
// Where a program finds one of its icon files.

#include <QDir>
#include <QString>

namespace assets {

// `name` in the working folder when it is there (as the plain name), else the
// installed copy, else the plain name, so a start from the menu has its icons
// and a start in a folder keeps that folder's files.
QString asset_path(const QString& name);

// The same choice with the folders given: for tests.
QString asset_path_in(const QString& name, const QDir& work, const QString& installed_dir);

// The folder the installed copies live in, found from the running program.
QString installed_asset_dir();

}  // namespace assets
