"""korvel.auth"""
